#!/usr/bin/python3
"""The Perfetto trace of `report --perfetto` checked by Perfetto's own tools.

  check_trace.py trace-processor QOR_PACKAGE DEVICE_REPORT_TOOL WORKDIR
  check_trace.py schema QOR_PACKAGE SCHEMA WORKDIR

trace-processor: loads the demo's trace and that of a simulated full device (1472 tiles,
written by DEVICE_REPORT_TOOL) into Perfetto's trace processor, exports what it made of them to
SQLite, and checks by SQL every step and activity (track, name, category, start and duration,
computed here from the report's readings), the track hierarchy and order, the epoch slices,
both counters, the flows, that the JSON trace of the same report gives the same slices within
a nanosecond, that the trace written on several threads is the same and the .pftrace.gz (plain
packets) holds the same slices, and that the trace processor counted no import error. The trace processor is
found through QOR_PACKAGE_TRACE_PROCESSOR or at /opt/perfetto/bin/trace_processor_shell; where
it is not, the check is skipped (exit 77), saying how to build it.

schema: decodes the demo's trace with protoc against schema/perfetto_trace.proto, its plain
packets (.pftrace.gz) and its compressed bundles (.pftrace): the schema must name every field
the trace holds (skipped where protoc is not installed).
"""
import collections
import fractions
import gzip
import json
import os
import shutil
import sqlite3
import subprocess
import sys

SKIP = 77
DEFAULT_TRACE_PROCESSOR = '/opt/perfetto/bin/trace_processor_shell'
BUSY = ('Compute', 'Exchange')


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, **kwargs).stdout


def demo_report(tool, workdir):
    run(tool, 'demo', cwd=workdir)
    return os.path.join(workdir, 'qor-package-demo', 'demo.qprof')


class Failures:
    def __init__(self):
        self.count = 0

    def check(self, condition, message):
        if not condition:
            self.count += 1
            if self.count <= 20:
                print('FAILED:', message)
        return condition


# ---------------------------------------------------------------------------------------
# What the trace must hold, computed from the report's readings.

def expected_slices(report):
    """Steps and activities as (tile, name, category, start ns, end ns, step), on the JSON
    trace's grid of 2^-10 us, in nanoseconds rounded half up from the grid."""
    tiles = report['tiles']
    starts = [t['samples'][0]['start_cycle'] for t in tiles if t['samples']]
    origin = min(starts) if starts else 0
    clock = report['clock_hz']
    per_cycle = fractions.Fraction(1024 * 10**6, clock) if clock else fractions.Fraction(1024)

    def ns(cycle):
        steps = (cycle - origin) * per_cycle + fractions.Fraction(1, 2)
        steps = steps.numerator // steps.denominator
        value = fractions.Fraction(steps * 1000, 1024) + fractions.Fraction(1, 2)
        return value.numerator // value.denominator

    steps, activities = [], []
    for tile in tiles:
        placed, previous = None, None
        for sample in tile['samples']:
            reading = sample['start_cycle']
            placed = reading if placed is None else placed + (reading - previous) % 2**32
            previous = reading
            step = sample['step']
            cycles = (sample['end_cycle'] - sample['start_cycle']) % 2**32
            name = step['operation'] or step['kind']
            steps.append((tile['physical_tile'], name, step['kind'], ns(placed), ns(placed + cycles),
                          dict(step, start_cycle=sample['start_cycle'], end_cycle=sample['end_cycle'], cycles=cycles)))
            for activity in step['exchange_activities']:
                start = placed + activity['start_cycle']
                length = (activity['end_cycle'] - activity['start_cycle']) % 2**32
                activities.append((tile['physical_tile'], activity['kind'], 'ExchangeActivity', ns(start),
                                   ns(start + length), step))
    return steps, activities


def expected_annotations(step):
    """A step's debug annotations as the trace processor shows them: every field but the
    operation and the kind (the slice's name and category), the sample's readings and the
    exact cycles, those that hold their default (zero, an empty text) left out."""
    fields = {f'debug.{k}': step[k] for k in ('local_index', 'phase', 'epoch', 'kernel', 'exchange_event_cycles',
                                              'start_cycle', 'end_cycle', 'cycles')}
    fields.update({f'debug.metadata.{m["name"]}': m['value'] for m in step['metadata']})
    return {k: v for k, v in fields.items() if v not in (0, '')}


def expected_busy(steps):
    """The counter of busy tiles: its value at each time it changes."""
    changes = collections.Counter()
    for tile, name, kind, start, end, step in steps:
        if kind in BUSY and end > start:
            changes[start] += 1
            changes[end] -= 1
    points, value, written = [], 0, 0
    for time in sorted(changes):
        value += changes[time]
        if value != written:
            points.append((time, value))
            written = value
    return points


def expected_flows(report):
    """Pairs of (tile, local_index) joined by a flow: an Exchange step naming a partner, and the
    partner's Exchange step of the same operation in the same epoch, the k-th for the k-th."""
    keyed = {}
    sources = []
    for tile in report['tiles']:
        counts = collections.Counter()
        for sample in tile['samples']:
            step = sample['step']
            if step['kind'] != 'Exchange':
                continue
            key = (step['operation'], step['epoch'])
            ordinal = counts[key]
            counts[key] += 1
            keyed[(tile['physical_tile'],) + key + (ordinal,)] = step['local_index']
            partner = {m['name']: m['value'] for m in step['metadata']}.get('partner')
            if partner is not None and partner.isdigit():
                sources.append(((tile['physical_tile'], step['local_index']), (int(partner),) + key + (ordinal,)))
    return {frozenset((source, (target[0], keyed[target]))) for source, target in sources if target in keyed}


# ---------------------------------------------------------------------------------------
# What the trace processor made of a trace.

def load(trace_processor, trace, workdir):
    database = trace + '.db'
    if os.path.exists(database):
        os.remove(database)
    run(trace_processor, '-e', database, trace)
    connection = sqlite3.connect(database)
    connection.row_factory = sqlite3.Row
    return connection


def args_of(db):
    out = collections.defaultdict(dict)
    for row in db.execute('SELECT arg_set_id, key, int_value, string_value, real_value FROM args'):
        value = row['int_value'] if row['int_value'] is not None else (
            row['string_value'] if row['string_value'] is not None else row['real_value'])
        out[row['arg_set_id']][row['key']] = value
    return out


def import_errors(db):
    return db.execute("SELECT name, idx, source, value FROM stats "
                      "WHERE severity IN ('error', 'data_loss') AND value > 0").fetchall()


def check_trace(failures, tool, trace_processor, report_path, workdir, label):
    """Checks the trace of one report; returns the counts checked."""
    base = os.path.join(workdir, label)
    run(tool, 'report', '--perfetto', base + '.pftrace', '--chrome-trace', base + '.json', '--jobs', '1', report_path)
    report = json.loads(run(tool, 'report', '--json', report_path))
    balance = json.loads(run(tool, 'balance', '--json', report_path))
    steps, activities = expected_slices(report)
    db = load(trace_processor, base + '.pftrace', workdir)
    args = args_of(db)
    counts = collections.Counter()

    errors = import_errors(db)
    failures.check(not errors, f'{label}: import errors {[tuple(e) for e in errors]}')

    # Tracks: the device's process, its tracks, the groups of 64 tiles in order, the tiles in
    # order in them, each tile's exchange lanes under it.
    processes = db.execute("SELECT upid FROM process WHERE name = 'device' AND pid = 1").fetchall()
    failures.check(len(processes) == 1, f'{label}: one process "device"')
    device = processes[0]['upid'] if processes else None
    tracks = {row['id']: row for row in db.execute('SELECT id, name, parent_id, source_arg_set_id, '
                                                   'dimension_arg_set_id FROM track')}
    rank = {i: args[t['source_arg_set_id']].get('sibling_order_rank', 0) for i, t in tracks.items()}
    top = [i for i, t in tracks.items() if t['parent_id'] is None and t['name'] is not None]
    for i in top:
        failures.check(args[tracks[i]['dimension_arg_set_id']].get('upid') == device,
                       f'{label}: {tracks[i]["name"]} is the device process\'s')
    top_names = [tracks[i]['name'] for i in sorted(top, key=lambda i: rank[i])]
    groups = sorted({t // 64 for t in (tile['physical_tile'] for tile in report['tiles'])})
    lanes = [n for n in top_names if n.startswith('epochs')]
    failures.check(top_names == lanes + ['tiles busy', 'epoch efficiency'] +
                   [f'tiles {64 * g}-{64 * g + 63}' for g in groups], f'{label}: device tracks {top_names[:8]}')
    counts['tracks'] = len(tracks)
    by_name = {t['name']: i for i, t in tracks.items()}
    tile_numbers = sorted(tile['physical_tile'] for tile in report['tiles'])
    for group in groups:
        children = sorted((i for i, t in tracks.items() if t['parent_id'] == by_name.get(f'tiles {64 * group}-{64 * group + 63}')),
                          key=lambda i: rank[i])
        failures.check([tracks[i]['name'] for i in children] ==
                       [f'tile {t}' for t in tile_numbers if t // 64 == group], f'{label}: tiles of group {group}')
    for i, t in tracks.items():
        name = t['name'] or ''
        if ' exchange' in name:
            owner = name.split(' exchange')[0]
            failures.check(tracks.get(t['parent_id'], {'name': None})['name'] == owner, f'{label}: {name} under {owner}')

    # Every step and activity, by track, name, category and time.
    slices = db.execute('SELECT s.id, s.ts, s.dur, s.name, s.category, t.name AS track, s.arg_set_id '
                        'FROM slice s JOIN track t ON s.track_id = t.id').fetchall()
    written_steps = collections.Counter()
    written_activities = collections.Counter()
    step_of_slice = {}
    for s in slices:
        if s['category'] == 'epoch':
            continue
        if s['category'] == 'ExchangeActivity':
            tile = int(s['track'].split()[1])
            failures.check(s['track'].startswith(f'tile {tile} exchange'), f'{label}: activity on {s["track"]}')
            written_activities[(tile, s['name'], s['category'], s['ts'], s['ts'] + s['dur'])] += 1
        else:
            tile = int(s['track'].split()[1])
            written_steps[(s['track'], s['name'], s['category'], s['ts'], s['ts'] + s['dur'])] += 1
            step_of_slice[s['id']] = (tile, args[s['arg_set_id']].get('debug.local_index', 0))
    wanted_steps = collections.Counter((f'tile {t}', n, c, a, b) for t, n, c, a, b, _ in steps)
    wanted_activities = collections.Counter((t, n, c, a, b) for t, n, c, a, b, _ in activities)
    failures.check(written_steps == wanted_steps,
                   f'{label}: steps differ: {list((written_steps - wanted_steps).items())[:3]} '
                   f'{list((wanted_steps - written_steps).items())[:3]}')
    failures.check(written_activities == wanted_activities,
                   f'{label}: activities differ: {list((written_activities - wanted_activities).items())[:3]} '
                   f'{list((wanted_activities - written_activities).items())[:3]}')
    counts['steps'] = sum(written_steps.values())
    counts['activities'] = sum(written_activities.values())

    # A step's fields as its annotations, exactly: the fields at their default, and only those,
    # left out. Each slice is matched to a step of its track, name and time holding its local index.
    step_at = collections.defaultdict(list)
    for t, n, c, a, b, step in steps:
        step_at[(f'tile {t}', n, a, b)].append(step)
    checked = 0
    for s in slices:
        if s['category'] in ('epoch', 'ExchangeActivity') or checked >= 20000:
            continue
        a = {k: v for k, v in args[s['arg_set_id']].items() if k.startswith('debug.')}
        candidates = [step for step in step_at[(s['track'], s['name'], s['ts'], s['ts'] + s['dur'])]
                      if step['local_index'] == a.get('debug.local_index', 0)]
        failures.check(any(expected_annotations(step) == a for step in candidates),
                       f'{label}: annotations of {s["name"]} at {s["ts"]}: {a} != '
                       f'{[expected_annotations(step) for step in candidates]}')
        checked += 1
    counts['annotated steps'] = checked

    # The epochs: from the first step's start to the last step's end, named with the slowest
    # tile and the efficiency; the efficiency counter at each epoch's start.
    extent = {}
    for tile, name, kind, start, end, step in steps:
        low, high = extent.get(step['epoch'], (start, end))
        extent[step['epoch']] = (min(low, start), max(high, end))
    rows = {row['key']: row for row in balance['rows']}
    written_epochs = {}
    for s in slices:
        if s['category'] == 'epoch':
            epoch = args[s['arg_set_id']]['debug.epoch']
            written_epochs[epoch] = (s['ts'], s['ts'] + s['dur'], s['name'])
    failures.check(sorted(written_epochs) == sorted(extent), f'{label}: epochs {sorted(written_epochs)[:5]}')
    for epoch, (low, high) in extent.items():
        row = rows[epoch]
        name = f'epoch {epoch}: slowest tile {row["slowest_tile"]}, efficiency {100 * row["efficiency"]:.1f}%'
        failures.check(written_epochs.get(epoch) == (low, high, name),
                       f'{label}: epoch {epoch}: {written_epochs.get(epoch)} != {(low, high, name)}')
    counts['epochs'] = len(written_epochs)

    def counter(name):
        return [(r['ts'], r['value']) for r in db.execute(
            'SELECT c.ts, c.value FROM counter c JOIN track t ON c.track_id = t.id WHERE t.name = ? ORDER BY c.ts',
            (name,))]
    busy = counter('tiles busy')
    failures.check(busy == [(t, float(v)) for t, v in expected_busy(steps)],
                   f'{label}: tiles busy: {busy[:4]} != {expected_busy(steps)[:4]}')
    efficiency = counter('epoch efficiency')
    wanted_efficiency = sorted((extent[e][0], 100 * rows[e]['efficiency']) for e in extent)
    failures.check(len(efficiency) == len(wanted_efficiency) and
                   all(a[0] == b[0] and abs(a[1] - b[1]) < 1e-9 for a, b in zip(efficiency, wanted_efficiency)),
                   f'{label}: epoch efficiency {efficiency[:3]} != {wanted_efficiency[:3]}')
    counts['counter values'] = len(busy) + len(efficiency)

    # The flows: each Exchange step that names a partner, to the partner's matching step.
    flows = {frozenset((step_of_slice.get(r['slice_out']), step_of_slice.get(r['slice_in'])))
             for r in db.execute('SELECT slice_out, slice_in FROM flow')}
    wanted_flows = expected_flows(report)
    failures.check(flows == wanted_flows, f'{label}: flows: {len(flows)} written, {len(wanted_flows)} wanted, '
                   f'e.g. {list(flows - wanted_flows)[:2]} {list(wanted_flows - flows)[:2]}')
    counts['flows'] = len(flows)

    # The JSON trace of the same report: the same slices, on threads of the same names, within a
    # nanosecond.
    json_db = load(trace_processor, base + '.json', workdir)
    json_slices = sorted(json_db.execute(
        'SELECT th.name AS track, s.name, s.ts, s.dur FROM slice s JOIN track t ON s.track_id = t.id '
        'LEFT JOIN args a ON a.arg_set_id = t.dimension_arg_set_id AND a.key = \'utid\' '
        'JOIN thread th ON th.utid = a.int_value').fetchall(), key=lambda r: (r[0], r[1], r[2]))
    proto_slices = sorted(((s['track'], s['name'], s['ts'], s['dur']) for s in slices if s['category'] != 'epoch'),
                          key=lambda r: (r[0], r[1], r[2]))
    same = len(json_slices) == len(proto_slices) and all(
        a[0] == b[0] and a[1] == b[1] and abs(a[2] - b[2]) <= 1 and abs(a[3] - b[3]) <= 1
        for a, b in zip(json_slices, proto_slices))
    failures.check(same, f'{label}: JSON and protobuf slices differ ({len(json_slices)} and {len(proto_slices)}): ' +
                   str([(tuple(a), b) for a, b in zip(json_slices, proto_slices) if tuple(a) != b][:3]))
    counts['slices compared with the JSON trace'] = len(proto_slices)

    # Bundles compressed on threads beside the encoding one: the same bytes. The plain packets
    # gzipped whole: the same slices, annotations and counters.
    run(tool, 'report', '--perfetto', base + '-threads.pftrace', '--jobs', '4', report_path)
    with open(base + '.pftrace', 'rb') as one, open(base + '-threads.pftrace', 'rb') as threads:
        failures.check(one.read() == threads.read(), f'{label}: the trace written on 4 threads differs')
    run(tool, 'report', '--perfetto', base + '.pftrace.gz', report_path)
    whole = 'SELECT t.name AS track, s.ts, s.dur, s.name, s.category, COUNT(a.id) AS annotations FROM slice s ' \
            'JOIN track t ON s.track_id = t.id LEFT JOIN args a ON a.arg_set_id = s.arg_set_id ' \
            'GROUP BY s.id ORDER BY track, s.ts, s.name'
    counters = 'SELECT t.name, c.ts, c.value FROM counter c JOIN track t ON c.track_id = t.id ORDER BY t.name, c.ts'
    gzipped = load(trace_processor, base + '.pftrace.gz', workdir)
    failures.check(import_errors(gzipped) == [], f'{label}: import errors of the .pftrace.gz')
    for query in (whole, counters):
        failures.check([tuple(r) for r in db.execute(query)] == [tuple(r) for r in gzipped.execute(query)],
                       f'{label}: the .pftrace.gz differs from the .pftrace: {query[:40]}')
    counts['slices compared with the .pftrace.gz'] = len(slices)
    return counts


def trace_processor_check(tool, device_tool, workdir):
    trace_processor = os.environ.get('QOR_PACKAGE_TRACE_PROCESSOR', DEFAULT_TRACE_PROCESSOR)
    if not (os.path.isfile(trace_processor) and os.access(trace_processor, os.X_OK)):
        print(f'skipped: no trace processor at {trace_processor} (QOR_PACKAGE_TRACE_PROCESSOR); build it from '
              "Perfetto's public source with shared/tools/perfetto/build-trace-processor.sh (see its header)")
        return SKIP
    os.makedirs(workdir, exist_ok=True)
    failures = Failures()
    device_report = os.path.join(workdir, 'device.qprof')
    run(device_tool, device_report)
    for label, report in (('demo', demo_report(tool, workdir)), ('device', device_report)):
        counts = check_trace(failures, tool, trace_processor, report, workdir, label)
        print(f'{label}: ' + ', '.join(f'{n} {k}' for k, n in counts.items()))
    print(f'{failures.count} failed' if failures.count else 'all checks passed')
    return 1 if failures.count else 0


def schema_check(tool, schema, workdir):
    protoc = shutil.which('protoc')
    if protoc is None:
        print('skipped: protoc is not installed (Debian: protobuf-compiler)')
        return SKIP
    os.makedirs(workdir, exist_ok=True)
    report = demo_report(tool, workdir)
    failed = False
    for name in ('demo.pftrace.gz', 'demo.pftrace'):
        trace = os.path.join(workdir, name)
        run(tool, 'report', '--perfetto', trace, report)
        data = open(trace, 'rb').read()
        if name.endswith('.gz'):
            data = gzip.decompress(data)
        decoded = run(protoc, f'--proto_path={os.path.dirname(schema)}', '--decode=perfetto.protos.Trace',
                      os.path.basename(schema), input=data).decode()
        # protoc shows a field the schema does not declare by its number.
        unknown = [line for line in decoded.splitlines() if line.strip()[:1].isdigit()]
        packets = decoded.count('\npacket {') + decoded.startswith('packet {')
        print(f'{name}: {packets} packets decoded, {len(unknown)} fields unknown to the schema')
        if unknown or packets == 0:
            print('FAILED:', unknown[:5])
            failed = True
    return 1 if failed else 0


if __name__ == '__main__':
    mode = sys.argv[1]
    if mode == 'trace-processor':
        sys.exit(trace_processor_check(*sys.argv[2:5]))
    if mode == 'schema':
        sys.exit(schema_check(*sys.argv[2:5]))
    sys.exit(f'unknown mode {mode}')
