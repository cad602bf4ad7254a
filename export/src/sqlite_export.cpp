#include <qor_package/export/sqlite_export.hpp>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/run_span.hpp>

#include <qor_package/files.hpp>

namespace qor_package {

namespace {

// ---------------------------------------------------------------------------------------
// Columns: for_each_column's, the scalar fields of a record with those of the records it
// holds in place (a sample's step); lists get tables of their own.

template <class T>
constexpr std::string_view column_type() {
    if constexpr (std::is_same_v<T, std::string> || Enumeration<T>) {
        return "TEXT";
    } else {
        static_assert(std::is_unsigned_v<T>, "a column type for this field");
        return "INTEGER";
    }
}

// "name TYPE NOT NULL, ..." for the columns of R.
template <class R>
std::string column_definitions() {
    std::string text;
    auto define = [&](std::string_view name, const auto& value) {
        text += fmt::format("{}{} {} NOT NULL", text.empty() ? "" : ", ", name,
                            column_type<std::remove_cvref_t<decltype(value)>>());
    };
    for_each_column(R{}, define);
    return text;
}

// ---------------------------------------------------------------------------------------
// The database library, behind owners that release what they hold.

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// The errno that stands for a failed call: the system's own when the library met one, or
// else the one closest to the library's result code.
std::error_code sqlite_failure(sqlite3* db, int result) {
    switch (result & 0xff) {
        case SQLITE_NOMEM: throw std::bad_alloc();
        case SQLITE_TOOBIG: return errno_code(EOVERFLOW);
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            if (db != nullptr && sqlite3_system_errno(db) != 0) return errno_code(sqlite3_system_errno(db));
            return errno_code((result & 0xff) == SQLITE_FULL ? ENOSPC : EIO);
        case SQLITE_READONLY: return errno_code(EROFS);
        case SQLITE_PERM:
        case SQLITE_AUTH: return errno_code(EACCES);
        default: return errno_code(EIO);
    }
}

struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// One prepared INSERT, its values bound in column order.
class Insert {
public:
    Insert(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

    void bind(std::uint32_t number) { check(sqlite3_bind_int64(statement_.get(), next_++, number)); }
    // SQLite integers are signed 64-bit: larger numbers (which no honest report holds) are
    // stored as the nearest REAL rather than wrapped.
    void bind(std::uint64_t number) {
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
            check(sqlite3_bind_int64(statement_.get(), next_++, static_cast<sqlite3_int64>(number)));
        } else {
            bind(static_cast<double>(number));
        }
    }
    void bind(double number) { check(sqlite3_bind_double(statement_.get(), next_++, number)); }
    // The text must live until the row is inserted. One longer than SQLite takes fails with
    // SQLITE_TOOBIG. SQLite binds a null pointer as NULL, which the NOT NULL columns refuse: an
    // empty text that a view read from a null pointer (the default) has no characters at all.
    void bind(std::string_view text) {
        const char* characters = text.data() != nullptr ? text.data() : "";
        check(sqlite3_bind_text64(statement_.get(), next_++, characters, text.size(), SQLITE_STATIC, SQLITE_UTF8));
    }
    void bind(const std::string& text) { bind(std::string_view(text)); }
    template <Enumeration E>
    void bind(E value) {
        bind(enumerant_name(value));
    }
    void bind(std::optional<double> number) {
        if (number) {
            bind(*number);
        } else {
            check(sqlite3_bind_null(statement_.get(), next_++));
        }
    }
    // For for_each_column.
    template <class T>
    void operator()(std::string_view, const T& value) {
        bind(value);
    }

    // Inserts the row bound so far; the first failure of the row is the result.
    [[nodiscard]] std::error_code insert() {
        next_ = 1;
        if (!failure_) {
            const int stepped = sqlite3_step(statement_.get());
            if (stepped != SQLITE_DONE) failure_ = sqlite_failure(db_, stepped);
        }
        sqlite3_reset(statement_.get());
        return std::exchange(failure_, {});
    }

private:
    void check(int result) {
        if (result != SQLITE_OK && !failure_) failure_ = sqlite_failure(db_, result);
    }

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
    int next_ = 1;
    std::error_code failure_;
};

class Database {
public:
    [[nodiscard]] std::error_code open(const std::string& path) {
        sqlite3* db = nullptr;
        const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        db_.reset(db);  // closed even when opening failed
        return opened == SQLITE_OK ? std::error_code() : sqlite_failure(db, opened);
    }
    [[nodiscard]] std::error_code execute(const std::string& sql) {
        const int result = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
        return result == SQLITE_OK ? std::error_code() : sqlite_failure(db_.get(), result);
    }
    // "INSERT INTO table VALUES (?, ...)" with one placeholder per column.
    [[nodiscard]] std::expected<Insert, std::error_code> insert_into(std::string_view table, std::size_t columns) {
        std::string sql = fmt::format("INSERT INTO {} VALUES (?", table);
        for (std::size_t i = 1; i < columns; ++i) sql += ", ?";
        sql += ")";
        sqlite3_stmt* statement = nullptr;
        const int prepared = sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()),
                                                SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (prepared != SQLITE_OK) return std::unexpected(sqlite_failure(db_.get(), prepared));
        return Insert(db_.get(), statement);
    }
    // Closes the database; every statement must be finalized by then.
    [[nodiscard]] std::error_code close() {
        sqlite3* db = db_.release();
        const int closed = sqlite3_close(db);
        return closed == SQLITE_OK ? std::error_code() : sqlite_failure(nullptr, closed);
    }

private:
    std::unique_ptr<sqlite3, CloseDatabase> db_;
};

template <class R>
std::size_t column_count() {
    std::size_t count = 0;
    auto counter = [&](std::string_view, const auto&) { ++count; };
    for_each_column(R{}, counter);
    return count;
}

// The tables, filled in one transaction.
template <ProfileReportForm Report>
std::error_code fill(Database& db, const Report& report, std::span<const std::uint32_t> positions,
                     const ProgressCallback& progress) {
    const std::string schema = fmt::format(
        "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
        "PRAGMA cache_size = -32768; PRAGMA temp_store = FILE; PRAGMA user_version = {};"
        "BEGIN;"
        "CREATE TABLE report ({}, tiles INTEGER NOT NULL, samples INTEGER NOT NULL, total_cycles INTEGER NOT NULL,"
        " span_cycles INTEGER NOT NULL, span_us REAL);"
        "CREATE TABLE samples (tile INTEGER NOT NULL, position INTEGER NOT NULL, {}, cycles INTEGER NOT NULL,"
        " start_us REAL, duration_us REAL);"
        "CREATE TABLE metadata (tile INTEGER NOT NULL, position INTEGER NOT NULL, {});"
        "CREATE TABLE exchange_activities (tile INTEGER NOT NULL, position INTEGER NOT NULL, {});",
        sqlite_layout_version, column_definitions<ProfileReport>(), column_definitions<CycleSample>(),
        column_definitions<ProfileMetadata>(), column_definitions<ProfileExchangeActivity>());
    if (auto failed = db.execute(schema)) return failed;

    auto samples = db.insert_into("samples", 2 + column_count<CycleSample>() + 3);
    if (!samples) return samples.error();
    auto metadata = db.insert_into("metadata", 2 + column_count<ProfileMetadata>());
    if (!metadata) return metadata.error();
    auto activities = db.insert_into("exchange_activities", 2 + column_count<ProfileExchangeActivity>());
    if (!activities) return activities.error();

    const auto tiles = report_tiles(report);
    const std::uint64_t clock_hz = report_clock_hz(report);
    const std::uint64_t samples_in_report = sample_count(report, positions);
    std::uint64_t done = 0;
    std::uint64_t total_cycles = 0;
    const std::uint64_t origin = earliest_reading(tiles, positions);
    std::uint64_t latest = 0;
    std::error_code failure;
    for_each_placed_sample(report, positions, [&](const auto& tile, std::uint32_t position, const auto& sample,
                                                  std::uint64_t placed) {
        if (failure) return;
        latest = std::max(latest, sample_end(sample, placed));
        const std::uint32_t cycles = sample_cycles(sample);
        const std::uint64_t start = placed - origin;
        total_cycles += cycles;
        samples->bind(tile.physical_tile);
        samples->bind(position);
        for_each_column(sample, *samples);
        samples->bind(cycles);
        samples->bind(cycles_to_us(start, clock_hz));
        samples->bind(cycles_to_us(cycles, clock_hz));
        failure = samples->insert();
        for (const auto& entry : sample.step.metadata) {
            if (failure) break;
            metadata->bind(tile.physical_tile);
            metadata->bind(position);
            for_each_column(entry, *metadata);
            failure = metadata->insert();
        }
        for (const ProfileExchangeActivity& activity : sample.step.exchange_activities) {
            if (failure) break;
            activities->bind(tile.physical_tile);
            activities->bind(position);
            for_each_column(activity, *activities);
            failure = activities->insert();
        }
        ++done;
        if (progress) progress(done, samples_in_report);
    });
    if (failure) return failure;

    // The report's one scalar field, then what it sums up.
    auto summary = db.insert_into("report", column_count<ProfileReport>() + 5);
    if (!summary) return summary.error();
    const std::uint64_t span = report_timeline(report, positions, latest).span_cycles();
    summary->bind(clock_hz);
    summary->bind(static_cast<std::uint64_t>(positions.size()));
    summary->bind(samples_in_report);
    summary->bind(total_cycles);
    summary->bind(span);
    summary->bind(cycles_to_us(span, clock_hz));
    if (auto failed = summary->insert()) return failed;

    // Built once the rows are in: sorting them once costs less than keeping the indexes in
    // order row by row.
    return db.execute(
        "CREATE INDEX samples_by_tile ON samples (tile, position);"
        "CREATE INDEX samples_by_operation ON samples (operation);"
        "COMMIT;");
}

}  // namespace

template <ProfileReportForm Report>
std::expected<void, std::error_code> write_sqlite(const Report& report, std::span<const std::uint32_t> tiles,
                                                  const std::string& path, const SqliteExportOptions& options) {
    struct stat status {};
    const bool exists = ::stat(path.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) return std::unexpected(errno_code(EISDIR));
    // A device or a pipe is written in place, and a database is no stream.
    if (exists && !S_ISREG(status.st_mode)) return std::unexpected(errno_code(ENOTSUP));

    // The database library opens the temporary file by its name and writes it itself.
    std::shared_ptr<void> held;  // released after `file`, which removes its temporary file
    auto file = FileWriter::create(path, FileWriter::TemporaryFile::named);
    if (!file) return std::unexpected(error_code_of(file.error()));
    // A device put there meanwhile would be written in place.
    if (file->temporary_path() == nullptr) return std::unexpected(errno_code(ENOTSUP));
    if (options.hold_temporary) held = options.hold_temporary(file->temporary_path());
    std::error_code failed;
    {
        Database db;
        failed = db.open(file->temporary_path());
        if (!failed) failed = fill(db, report, tiles, options.progress);
        if (!failed) failed = db.close();
    }
    if (failed) return std::unexpected(failed);
    if (auto committed = file->commit(); !committed) return std::unexpected(error_code_of(committed.error()));
    return {};
}

template std::expected<void, std::error_code> write_sqlite(const ProfileReport&, std::span<const std::uint32_t>,
                                                           const std::string&, const SqliteExportOptions&);
template std::expected<void, std::error_code> write_sqlite(const ProfileReportView&, std::span<const std::uint32_t>,
                                                           const std::string&, const SqliteExportOptions&);

}  // namespace qor_package
