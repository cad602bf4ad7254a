// diff: one walk over the field declarations of both packages, written once as templates
// over the forms of a record (Application with its TileImage and Segment, ApplicationView
// with its TileImageView and SegmentView, and the profile plans a view reads in place), so
// that owned packages and views compare alike. Records are compared whole first, and walked
// field by field only when they differ.
#include "qor_package/package_diff.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "package_core.hpp"

namespace qor_package {

namespace {

// Byte fields are kept apart from other lists so that they are compared in blocks and reported by
// size, instead of giving one change for each byte.
template <class T>
concept ByteField = std::same_as<T, std::vector<std::uint8_t>> || std::same_as<T, std::span<const std::uint8_t>>;

template <class T>
struct ListTraits : std::false_type {};
template <class T>
struct ListTraits<std::vector<T>> : std::true_type {
    using element = T;
};
template <class T>
struct ListTraits<std::span<const T>> : std::true_type {
    using element = T;
};
template <class T>
struct ListTraits<WireList<T>> : std::true_type {  // a list read in place: its elements are values
    using element = T;
};
// A byte vector or byte span also matches ListTraits, so it has to be excluded here by name.
template <class T>
concept ListField = ListTraits<T>::value && !ByteField<T>;

// Records compared whole before they are walked: all but those that hold segment data, which
// compare_bytes compares in blocks, giving back what it has compared (a view's segments have
// no ==).
template <class T>
concept ComparedWhole = Record<T> && !std::same_as<T, Application> && !std::same_as<T, ApplicationView> &&
                        !std::same_as<T, TileImage> && !std::same_as<T, TileImageView> &&
                        !std::same_as<T, Segment> && !std::same_as<T, SegmentView>;

// Field I of `record`.
template <std::size_t I, class T>
decltype(auto) field_of(const T& record) {
    // The expression is an lvalue, so decltype(auto) returns a reference into `record`. Nothing is
    // copied, and the text views that key_value makes from the result stay valid as long as the
    // record does.
    return record.*(std::get<I>(Fields<T>::fields).member);
}


// A key's value as a path step can hold it.
std::string_view key_value(const std::string& text) { return text; }
// Widens the number to the integer type that a path step holds. The text overload above returns a
// view, so its key must outlive the step made from it.
std::uint64_t key_value(std::uint32_t number) { return number; }

// The value of a change.
template <class T>
DiffValue value_of(const T& value) {
    if constexpr (Record<T>) {
        std::vector<DiffMember> members;
        members.reserve(field_count<T>);
        for_each_field(value, [&](std::string_view name, const auto& field) {
            members.push_back({std::string(name), value_of(field)});
        });
        return {std::move(members)};
    } else if constexpr (ByteField<T>) {
        return {std::vector<DiffMember>{{"size", {std::uint64_t{value.size()}}}}};
    } else if constexpr (ListField<T>) {
        std::vector<DiffValue> elements;
        elements.reserve(value.size());
        for (const auto& element : value) elements.push_back(value_of(element));
        return {std::move(elements)};
    } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
        return {std::string(value)};
    } else if constexpr (Enumeration<T>) {
        return {EnumerantValue{enumerant_name(value)}};
    } else {
        static_assert(std::is_unsigned_v<T>);
        return {std::uint64_t{value}};
    }
}

using Release = std::function<void(std::span<const std::uint8_t>)>;

class DiffWalk {
public:
    // The sink is held by reference and must outlive the walk. Either release function may be
    // empty, and is then not called.
    DiffWalk(const ChangeSink& sink, Release release_old, Release release_new)
        : sink_(sink), release_old_(std::move(release_old)), release_new_(std::move(release_new)) {}

    // The profile plans of two views, read in place, compared in place of their records'
    // profile_tiles (which such views leave empty).
    // `release(old_plan, new_plan)` is told of each pair before it is compared (a mapped file
    // gives back what lies before).
    void compare_plans_in_place(std::span<const TileProfilePlanView> old_plans,
                                std::span<const TileProfilePlanView> new_plans,
                                std::function<void(const TileProfilePlanView&, const TileProfilePlanView&)> release) {
        plans_ = {old_plans, new_plans};
        release_plans_ = std::move(release);
    }

    [[nodiscard]] bool same() const { return same_; }

    template <class A, class B>
    void compare(const A& a, const B& b) {
        if (stopped_) return;
        if constexpr (std::same_as<A, TileProfilePlanView>) {
            if (release_plans_) release_plans_(a, b);
        }
        if constexpr (Record<A>) {
            static_assert(field_names<A>() == field_names<B>());
            // Most records are the same: compared whole first, walked only when they differ.
            if constexpr (ComparedWhole<A> && ComparedWhole<B>) {
                if (a == b) return;
            }
            compare_fields<A, B>(a, b, std::make_index_sequence<field_count<A>>());
        } else if constexpr (ByteField<A>) {
            compare_bytes(a, b);
        } else if constexpr (ListField<A>) {
            compare_by_position(a, b);
        } else if (!(a == b)) {
            emit(ChangeKind::changed, value_of(a), value_of(b));
        }
    }

private:
    using PathRef = std::variant<std::string_view, std::uint64_t>;

    // Pushes a step of the path for as long as it lives.
    class Step {
    public:
        // Steps are local objects, so path_ is back to its former length on each way out of a
        // scope, early returns included.
        Step(DiffWalk& walk, PathRef step) : walk_(walk) { walk_.path_.push_back(step); }
        ~Step() { walk_.path_.pop_back(); }
        // A copy would pop the same step a second time.
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        DiffWalk& walk_;
    };

    // The comma fold runs left to right, so changes arrive in the order in which the fields are
    // declared.
    template <class A, class B, std::size_t... I>
    void compare_fields(const A& a, const B& b, std::index_sequence<I...>) {
        (compare_field<A, B, I>(a, b), ...);
    }

    template <class A, class B, std::size_t I>
    void compare_field(const A& a, const B& b) {
        constexpr std::string_view name = std::get<I>(Fields<A>::fields).name;
        const Step step(*this, name);
        const auto& old_field = field_of<I>(a);
        const auto& new_field = field_of<I>(b);
        constexpr std::string_view key = list_key<A>(name);
        if constexpr (std::same_as<A, ApplicationView> && name == "profile_tiles") {
            if (plans_) {
                constexpr std::size_t plan_key = field_index<TileProfilePlanView>(key);
                compare_by_key<plan_key, plan_key>(plans_->first, plans_->second);
                return;
            }
        }
        if constexpr (!key.empty()) {
            using OldElement = typename ListTraits<std::remove_cvref_t<decltype(old_field)>>::element;
            using NewElement = typename ListTraits<std::remove_cvref_t<decltype(new_field)>>::element;
            constexpr std::size_t old_key = field_index<OldElement>(key);
            constexpr std::size_t new_key = field_index<NewElement>(key);
            static_assert(old_key < field_count<OldElement> && new_key < field_count<NewElement>,
                          "a list key names a field of the list's elements");
            compare_by_key<old_key, new_key>(std::span(old_field), std::span(new_field));
        } else {
            compare(old_field, new_field);
        }
    }

    // Lists of records (vectors, spans, lists read in place), element by element.
    template <class A, class B>
    void compare_by_position(const A& a, const B& b) {
        const std::size_t common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common && !stopped_; ++i) {
            const Step step(*this, std::uint64_t{i});
            compare(a[i], b[i]);
        }
        for (std::size_t i = common; i < a.size() && !stopped_; ++i) {
            const Step step(*this, std::uint64_t{i});
            emit(ChangeKind::removed, value_of(a[i]), {});
        }
        for (std::size_t i = common; i < b.size() && !stopped_; ++i) {
            const Step step(*this, std::uint64_t{i});
            emit(ChangeKind::added, {}, value_of(b[i]));
        }
    }

    // Pairs the elements of two lists by the field OldKey (NewKey) of their elements; by
    // position when a key repeats. Elements both lists have in another order are first one
    // change at the list's own path, with the keys of each list in order.
    template <std::size_t OldKey, std::size_t NewKey, class A, class B>
    void compare_by_key(std::span<const A> a, std::span<const B> b) {
        const auto old_key = [&](std::size_t i) { return key_value(field_of<OldKey>(a[i])); };
        const auto new_key = [&](std::size_t i) { return key_value(field_of<NewKey>(b[i])); };
        // Most often both lists hold the same keys in the same order.
        std::size_t aligned = 0;
        while (aligned < a.size() && aligned < b.size() && old_key(aligned) == new_key(aligned)) ++aligned;
        // With equal keys at each position, every element's partner is at its own index, so the
        // sorting and searching below can be skipped.
        if (aligned == a.size() && aligned == b.size()) {
            for (std::size_t i = 0; i < a.size() && !stopped_; ++i) {
                const Step step(*this, old_key(i));
                compare(a[i], b[i]);
            }
            return;
        }
        // Holds positions in b, sorted by key: for the new keys c, a, b it is 1, 2, 0. The binary
        // search below depends on this order.
        const std::vector<std::size_t> new_order = key_order(b.size(), new_key);
        // A repeated key in either list would leave the choice of partner open, so the whole list
        // falls back to positions, and its path steps are then indices instead of keys.
        if (repeats(key_order(a.size(), old_key), old_key) || repeats(new_order, new_key)) {
            compare_by_position(a, b);
            return;
        }
        // partner[i]: the element of b with a[i]'s key, or b.size().
        std::vector<std::size_t> partner(a.size(), b.size());
        // For old keys a, b, d against new keys c, a, b, partner becomes 1, 2, 3, where 3 is
        // b.size() and marks d as having no partner.
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto found = std::lower_bound(new_order.begin(), new_order.end(), old_key(i),
                                                [&](std::size_t j, const auto& key) { return new_key(j) < key; });
            if (found != new_order.end() && new_key(*found) == old_key(i)) partner[i] = *found;
        }
        // Takes the partners in the order of a. If they ascend, the shared elements kept their
        // relative order, whatever was added or removed between them: 1, 2 is no reordering, while
        // 1, 0 is.
        std::vector<std::size_t> paired;
        for (const std::size_t j : partner) {
            if (j != b.size()) paired.push_back(j);
        }
        if (!std::is_sorted(paired.begin(), paired.end())) {
            // No step has been pushed yet, so the change lands on the list itself. The key lists
            // cover all elements, the unpaired ones too.
            emit(ChangeKind::changed, keys_of<OldKey>(a), keys_of<NewKey>(b));
        }
        // Removals and changes within elements come in the order of a; additions follow in the
        // order of b.
        for (std::size_t i = 0; i < a.size() && !stopped_; ++i) {
            const Step step(*this, old_key(i));
            if (partner[i] == b.size()) {
                emit(ChangeKind::removed, value_of(a[i]), {});
            } else {
                compare(a[i], b[partner[i]]);
            }
        }
        // The partners were collected in the order of a, but binary_search needs them ascending.
        std::sort(paired.begin(), paired.end());
        for (std::size_t j = 0; j < b.size() && !stopped_; ++j) {
            if (std::binary_search(paired.begin(), paired.end(), j)) continue;
            const Step step(*this, new_key(j));
            emit(ChangeKind::added, {}, value_of(b[j]));
        }
    }

    // The keys of a list's elements, in order.
    template <std::size_t Key, class T>
    static DiffValue keys_of(std::span<const T> list) {
        std::vector<DiffValue> keys;
        keys.reserve(list.size());
        for (const T& element : list) keys.push_back(value_of(field_of<Key>(element)));
        return {std::move(keys)};
    }

    // Positions 0 to count - 1 in the order of their keys.
    template <class Key>
    static std::vector<std::size_t> key_order(std::size_t count, const Key& key) {
        // std::sort may swap positions with equal keys. That does no harm, since lists with
        // repeated keys are not paired by key.
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key(x) < key(y); });
        return order;
    }

    // Whether a key repeats, given the positions in key order.
    template <class Key>
    static bool repeats(const std::vector<std::size_t>& order, const Key& key) {
        // Sorting has put equal keys next to each other, so comparing neighbours is enough.
        return std::adjacent_find(order.begin(), order.end(),
                                  [&](std::size_t x, std::size_t y) { return key(x) == key(y); }) != order.end();
    }

    // Compares two byte fields by content, in blocks: the bytes that differ are counted only in
    // blocks that differ. The compared bytes are given back (a mapped file's pages).
    template <class A, class B>
    void compare_bytes(const A& old_bytes, const B& new_bytes) {
        const std::span<const std::uint8_t> a(old_bytes);
        const std::span<const std::uint8_t> b(new_bytes);
        constexpr std::size_t block = std::size_t{64} << 10;
        const std::size_t common = std::min(a.size(), b.size());
        // Bytes beyond the shorter field count as differing: 100 bytes against 130 start the count
        // at 30.
        std::uint64_t differing = std::max(a.size(), b.size()) - common;
        std::optional<std::uint64_t> first;
        for (std::size_t at = 0; at < common; at += block) {
            const std::size_t length = std::min(block, common - at);
            // Equal blocks cost just the memcmp; the count per byte runs only where a difference
            // is known to exist.
            if (std::memcmp(a.data() + at, b.data() + at, length) == 0) continue;
            if (!first) {
                // Runs for the first unequal block only. A mismatch is certain to be found there,
                // and its offset is taken from the start of the field, not of the block.
                const std::uint8_t* found = std::mismatch(a.data() + at, a.data() + at + length, b.data() + at).first;
                first = static_cast<std::uint64_t>(found - a.data());
            }
            for (std::size_t i = at; i < at + length; ++i) differing += a[i] != b[i];  // vectorized
        }
        // Both fields are given back whether or not they differ. This must follow the last read of
        // their content; the change emitted below needs only their sizes.
        if (release_old_) release_old_(a);
        if (release_new_) release_new_(b);
        if (differing == 0) return;
        // If the common part is equal, the first difference lies where the shorter field ends: at
        // offset 100 for 100 bytes against 130, with 30 bytes differing.
        emit(ChangeKind::changed, value_of(old_bytes), value_of(new_bytes), differing, first.value_or(common));
    }

    // Every change passes through here, the one place that clears same_, calls the sink and sets
    // stopped_.
    void emit(ChangeKind kind, DiffValue old_value, DiffValue new_value,
              std::optional<std::uint64_t> differing = std::nullopt,
              std::optional<std::uint64_t> first = std::nullopt) {
        if (stopped_) return;
        same_ = false;
        // The change gets its own copies of the path's names and keys, because path_ holds views
        // and loses its steps as the walk goes on.
        PackageChange change{.change = kind,
                             .old_value = std::move(old_value),
                             .new_value = std::move(new_value),
                             .differing_bytes = differing,
                             .first_difference = first};
        change.path.reserve(path_.size());
        for (const PathRef& step : path_) {
            if (const auto* name = std::get_if<std::string_view>(&step)) {
                change.path.emplace_back(std::string(*name));
            } else {
                change.path.emplace_back(std::get<std::uint64_t>(step));
            }
        }
        // A sink that returns false has still received this change; no further one follows.
        if (!sink_(change)) stopped_ = true;
    }

    const ChangeSink& sink_;
    Release release_old_;
    Release release_new_;
    std::optional<std::pair<std::span<const TileProfilePlanView>, std::span<const TileProfilePlanView>>> plans_;
    std::function<void(const TileProfilePlanView&, const TileProfilePlanView&)> release_plans_;
    std::vector<PathRef> path_;
    bool same_ = true;
    bool stopped_ = false;
};

// The sink always returns true, so the walk runs to its end. The result of diff is dropped, as an
// empty vector says the same.
template <class Package>
std::vector<PackageChange> all_changes(const Package& old_package, const Package& new_package) {
    std::vector<PackageChange> changes;
    diff(old_package, new_package, [&](const PackageChange& change) {
        changes.push_back(change);
        return true;
    });
    return changes;
}

// Recurses through the operators for DiffMember and DiffValue, so nested records print as nested
// braces, and a record without members as {}.
void print_members(std::ostream& out, const std::vector<DiffMember>& members) {
    out << '{';
    for (std::size_t i = 0; i < members.size(); ++i) out << (i == 0 ? "" : ", ") << members[i];
    out << '}';
}

}  // namespace

bool diff(const Application& old_package, const Application& new_package, const ChangeSink& sink) {
    DiffWalk walk(sink, {}, {});
    walk.compare(old_package, new_package);
    return walk.same();
}

namespace {

// Gives back a mapped file's pages behind a walk of its plans in package order: from one plan's
// steps to the next plan's, as the walk reaches the next (a writer puts each plan's steps, and
// what they point to, after the plans before it).
class PlanRelease {
public:
    explicit PlanRelease(const PackageView& view) : view_(view) {}

    void reached(const TileProfilePlanView& plan) {
        if (plan.steps.empty()) return;
        const std::uint8_t* at = plan.steps.place().first;
        if (last_ != nullptr && at > last_) view_.release({last_, at});
        last_ = at;
    }

private:
    const PackageView& view_;
    const std::uint8_t* last_ = nullptr;
};

// The profile plans of a view as they lie in its message. Finding a plan's steps reads a word
// of them, and the kernel maps a block of pages (a whole large folio of the page cache) around
// it: a mapped file gives them back as it goes.
std::vector<TileProfilePlanView> plans_of(const PackageView& view) {
    std::vector<TileProfilePlanView> plans;
    plans.reserve(view.plans().size());
    PlanRelease release(view);
    for (const TileProfilePlanView plan : view.plans()) {
        release.reached(plan);
        plans.push_back(plan);
    }
    return plans;
}

}  // namespace

bool diff(const PackageView& old_package, const PackageView& new_package, const ChangeSink& sink) {
    DiffWalk walk(
        sink, [&old_package](std::span<const std::uint8_t> bytes) { old_package.release(bytes); },
        [&new_package](std::span<const std::uint8_t> bytes) { new_package.release(bytes); });
    const std::vector<TileProfilePlanView> old_plans = plans_of(old_package);
    const std::vector<TileProfilePlanView> new_plans = plans_of(new_package);
    PlanRelease old_release(old_package);
    PlanRelease new_release(new_package);
    walk.compare_plans_in_place(old_plans, new_plans, [&](const TileProfilePlanView& a, const TileProfilePlanView& b) {
        old_release.reached(a);
        new_release.reached(b);
    });
    walk.compare(old_package.records(), new_package.records());
    return walk.same();
}

std::vector<PackageChange> diff(const Application& old_package, const Application& new_package) {
    return all_changes(old_package, new_package);
}

std::vector<PackageChange> diff(const PackageView& old_package, const PackageView& new_package) {
    return all_changes(old_package, new_package);
}

// An empty value, the missing side of an addition or removal, prints as "none". Enumerants print
// their bare name and records go to print_members; the other alternatives are left to
// print_diagnostic.
std::ostream& operator<<(std::ostream& out, const DiffValue& value) {
    std::visit(
        [&out]<class T>(const T& alternative) {
            if constexpr (std::is_same_v<T, std::monostate>) {
                out << "none";
            } else if constexpr (std::is_same_v<T, EnumerantValue>) {
                out << alternative.name;
            } else if constexpr (std::is_same_v<T, std::vector<DiffMember>>) {
                print_members(out, alternative);
            } else {
                detail::print_diagnostic(out, alternative);
            }
        },
        value.value);
    return out;
}

// The value may itself be a record: a segment's bytes print as data: {size: 4096}.
std::ostream& operator<<(std::ostream& out, const DiffMember& member) {
    return out << member.name << ": " << member.value;
}

std::ostream& operator<<(std::ostream& out, ChangeKind kind) { return out << enumerant_name(kind); }

}  // namespace qor_package
