/*
 * Converts DDSketch, HyperLogLog, CountMinSketch and StreamLog objects to and from one canonical
 * binary state. Writing sizes an upper bound first (kFixedSize plus the arrays' bytes), asks the
 * caller's ByteStorage for that much, and has a Writer put a header, length-framed sections and a
 * checksum into it. Reading runs in two stages: open_state checks the header and checksum and
 * hands back a Reader over the sections, then per-section readers turn them into records that keep
 * views into the input and refuse every non-canonical encoding. Only after that do the builders
 * construct objects, and load_bytes reuses the target's table when the dimensions match.
 */
#include "binary_state.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "binary_container.hpp"
#include "byte_order.hpp"
#include "crc32c.hpp"

namespace torvane {

namespace {

using binary_state::ArrayForm;
using binary_state::bytes_in_vector;
using binary_state::kChecksumSize;
using binary_state::kHeaderSize;
using binary_state::Kind;
using binary_state::open_state;
using binary_state::Opened;
using binary_state::Reader;
using binary_state::refuse;
using binary_state::store;
using binary_state::Writer;

// The Kind values run without gaps from ddsketch to windowed_summaries, so one range test is
// enough; a byte outside that range is refused before it is ever cast to Kind.
bool known_kind(std::uint8_t kind) {
    return kind >= static_cast<std::uint8_t>(Kind::ddsketch) &&
           kind <= static_cast<std::uint8_t>(Kind::windowed_summaries);
}

// Names every kind, including those no reader in this file handles, so that a refusal can say what
// a state really holds.
std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::ddsketch: return "DDSketch";
        case Kind::hyperloglog: return "HyperLogLog";
        case Kind::count_min_sketch: return "CountMinSketch";
        case Kind::stream_log: return "StreamLog";
        case Kind::frequent_events: return "FrequentEvents";
        case Kind::summary: return "Summary";
        case Kind::keyed_summaries: return "KeyedSummaries";
        case Kind::windowed_summaries: return "WindowedSummaries";
    }
    return "unknown kind";
}

// ---- writing ------------------------------------------------------------------

// How many of value_at(0) .. value_at(n - 1) are not 0. Without a branch
// (v | -v has its top bit set exactly when v is not 0), so that the loop
// vectorises even where there is no 64-bit compare.
template <typename ValueAt>
std::size_t count_nonzero(std::size_t n, ValueAt&& value_at) {
    // Worked example: for value 5, 0 - 5 wraps to 2^64 - 5, whose top bit is set, so 1 is added;
    // for value 0, both operands are 0 and nothing is added.
    std::uint64_t nonzero = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t value = value_at(k);
        nonzero += (value | (0 - value)) >> 63;
    }
    return static_cast<std::size_t>(nonzero);
}

// Writes the bin count as u32, then 12 bytes per bin (index in 4, count in 8) through a single
// grow call; read_store expects exactly this layout, with the index read back as i32.
void write_store(Writer& out, const DDSketch::DenseStore& bins) {
    out.u32(static_cast<std::uint32_t>(bins.size()));
    std::uint8_t* at = out.grow(12 * bins.size());
    for (const auto& bin : bins.bins()) {
        store(at, static_cast<std::uint32_t>(bin.index), 4);
        store(at + 4, static_cast<std::uint64_t>(bin.count), 8);
        at += 12;
    }
}

// The field order here is the order read_latency reads them: alpha, zero count, count, min, max,
// then the positive store and the negative store.
void write_latency(Writer& out, const DDSketch& sketch) {
    const std::size_t body = out.open_section();
    out.f64(sketch.alpha());
    out.i64(sketch.zero_count());
    out.u64(sketch.count());
    out.f64(sketch.min());
    out.f64(sketch.max());
    write_store(out, sketch.positive());
    write_store(out, sketch.negative());
    out.close_section(body);
}

// All-zero registers are written as the zero form with nothing after it, because read_uniques
// refuses dense registers that are all 0.
void write_uniques(Writer& out, const HyperLogLog& sketch) {
    const std::size_t body = out.open_section();
    out.u8(sketch.precision());
    const auto registers = sketch.registers();
    if (std::all_of(registers.begin(), registers.end(), [](std::uint8_t r) { return r == 0; })) {
        out.u8(static_cast<std::uint8_t>(ArrayForm::zero));
    } else {
        out.u8(static_cast<std::uint8_t>(ArrayForm::dense));
        out.raw(registers);
    }
    out.close_section(body);
}

// How many counters of each row are not 0: decides each row's form, and the
// size of the output before anything is written.
std::vector<std::size_t> nonzero_per_row(const CountMinSketch& sketch) {
    const auto table = sketch.table();
    const auto width = static_cast<std::size_t>(sketch.width());
    std::vector<std::size_t> nonzero;
    nonzero.reserve(static_cast<std::size_t>(sketch.depth()));
    // The table is stored row after row, each row width counters long, so rows are taken as
    // consecutive slices.
    for (std::size_t start = 0; start < table.size(); start += width) {
        const auto row = table.subspan(start, width);
        nonzero.push_back(static_cast<std::size_t>(count_nonzero(
            row.size(), [&](std::size_t k) { return static_cast<std::uint64_t>(row[k]); })));
    }
    return nonzero;
}

// Example with width 10: 4 nonzero counters give 4 < 5, so the row is sparse (9 + 64 = 73 bytes
// against 81); 5 nonzero counters give dense (89 against 81).
ArrayForm row_form(std::size_t nonzero, std::size_t width) {
    if (nonzero == 0) return ArrayForm::zero;
    return binary_state::sparse_is_shorter(nonzero, width) ? ArrayForm::sparse : ArrayForm::dense;
}

// Bytes a row takes, form byte included: the sparse form adds an 8-byte count and 16 bytes per
// pair. This has to match what write_row emits, since events_size sums it into the storage bound.
std::size_t row_size(std::size_t nonzero, std::size_t width) {
    switch (row_form(nonzero, width)) {
        case ArrayForm::zero: return 1;
        case ArrayForm::sparse: return 9 + 16 * nonzero;
        case ArrayForm::dense: break;
    }
    return 1 + 8 * width;
}

// nonzero must be the row's real count of counters that are not 0, because grow reserves exactly
// 16 bytes per pair. Pairs are written in ascending column order, which check_sparse_pairs
// requires.
void write_row(Writer& out, std::span<const std::int64_t> row, std::size_t nonzero) {
    const ArrayForm form = row_form(nonzero, row.size());
    out.u8(static_cast<std::uint8_t>(form));
    if (form == ArrayForm::dense) {
        out.i64_array(row);
    } else if (form == ArrayForm::sparse) {
        out.u64(nonzero);
        std::uint8_t* at = out.grow(16 * nonzero);
        for (std::size_t column = 0; column < row.size(); ++column) {
            if (row[column] == 0) continue;
            store(at, column, 8);
            store(at + 8, static_cast<std::uint64_t>(row[column]), 8);
            at += 16;
        }
    }
}

// Width, depth and total come first, then one row per entry of nonzero, which must come from
// nonzero_per_row for this same sketch.
void write_events(Writer& out, const CountMinSketch& sketch, std::span<const std::size_t> nonzero) {
    const std::size_t body = out.open_section();
    out.u64(sketch.width());
    out.u64(sketch.depth());
    out.i64(sketch.total_count());
    const auto table = sketch.table();
    const auto width = static_cast<std::size_t>(sketch.width());
    for (std::size_t r = 0; r < nonzero.size(); ++r) {
        write_row(out, table.subspan(r * width, width), nonzero[r]);
    }
    out.close_section(body);
}

void write_total(Writer& out, std::uint64_t total) {
    const std::size_t body = out.open_section();
    out.u64(total);
    out.close_section(body);
}

// Room for the fixed fields; the arrays' own sizes are added by the callers.
constexpr std::size_t kFixedSize = 256;

// Only the bins' bytes; the counts and scalar fields fit within kFixedSize.
std::size_t latency_size(const DDSketch& sketch) {
    return 12 * (sketch.positive().size() + sketch.negative().size());
}

// Sums row_size over every row; width, depth and total fall within kFixedSize.
std::size_t events_size(const CountMinSketch& sketch, std::span<const std::size_t> nonzero) {
    std::size_t size = 0;
    for (const std::size_t row : nonzero)
        size += row_size(row, static_cast<std::size_t>(sketch.width()));
    return size;
}

// ---- reading --------------------------------------------------------------------

std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Goes through Reader so that the header's length field is decoded in the same byte order as
    // every other field.
    return Reader(bytes.subspan(at, 8), "header").u64();
}

// The declared bin count is checked against kStoreCapacity before anything is resized, so a large
// count cannot force an allocation. min_index and max_index are taken from the first and last pair
// as they lie in the input.
DDSketch::StoreSnapshot read_store(Reader& in) {
    const std::uint32_t bins = in.u32();
    if (bins > DDSketch::kStoreCapacity) {
        refuse("a latency store declares " + std::to_string(bins) + " bins, more than " +
               std::to_string(DDSketch::kStoreCapacity));
    }
    // Taken whole: running out anywhere inside gives the same refusal.
    Reader pairs(in.take(std::size_t{12} * bins), "latency");
    DDSketch::StoreSnapshot store;
    store.indexes.resize(bins);
    store.counts.resize(bins);
    for (std::uint32_t k = 0; k < bins; ++k) {
        store.indexes[k] = pairs.i32();
        store.counts[k] = pairs.i64();
    }
    // An empty store leaves min_index and max_index at their defaults.
    store.empty = bins == 0;
    if (!store.empty) {
        store.min_index = store.indexes.front();
        store.max_index = store.indexes.back();
    }
    return store;
}

// Reads the fields in write_latency's order; expect_end refuses any bytes left over in the
// section.
DDSketch::State read_latency(Reader in) {
    DDSketch::State state;
    state.alpha = in.f64();
    state.zero_count = in.i64();
    state.count = in.u64();
    state.min = in.f64();
    state.max = in.f64();
    state.positive = read_store(in);
    state.negative = read_store(in);
    in.expect_end();
    // An empty sketch keeps 0.0 as both extremes; anything else there could not
    // be written back.
    if (state.count == 0 && (std::bit_cast<std::uint64_t>(state.min) != 0 ||
                             std::bit_cast<std::uint64_t>(state.max) != 0)) {
        // Comparing bit patterns also refuses -0.0, which == 0.0 would accept.
        refuse("an empty latency sketch must store 0.0 as its minimum and maximum");
    }
    return state;
}

// Arrays are kept as views into the input until the object they belong to has
// been built, so that nothing is allocated before the constructor has checked
// the sizes.
struct UniquesRecord {
    // The precision as read; it is not checked here but handed to the HyperLogLog constructor in
    // built_hyperloglog.
    std::uint8_t precision;
    ArrayForm form;
    std::span<const std::uint8_t> registers;  // dense form only
};

// Forms are numbered from 0, and last is the highest form the caller allows. Example: in the
// registers, where last is dense, a form byte of 2 (sparse) is refused as unknown.
ArrayForm read_form(Reader& in, ArrayForm last, const std::string& what) {
    const std::uint8_t form = in.u8();
    if (form > static_cast<std::uint8_t>(last)) {
        refuse("unknown form " + std::to_string(form) + " of " + what);
    }
    return static_cast<ArrayForm>(form);
}

UniquesRecord read_uniques(Reader in) {
    // Braced initialisers are evaluated left to right, so the precision byte is read before the
    // form byte.
    UniquesRecord record{in.u8(), read_form(in, ArrayForm::dense, "the registers"), {}};
    if (record.form == ArrayForm::dense) {
        // In the dense form the registers are all the bytes left in the section.
        record.registers = in.take(in.remaining());
        if (std::all_of(record.registers.begin(), record.registers.end(),
                        [](std::uint8_t r) { return r == 0; })) {
            refuse("all-zero registers must be written in the zero form");
        }
    }
    in.expect_end();
    return record;
}

// A row as it lies in the input: empty data for the zero form, width little-endian values for
// dense, (column, value) pairs for sparse.
struct Row {
    ArrayForm form;
    std::span<const std::uint8_t> data;  // the values, or the (column, value) pairs
};

struct EventsRecord {
    std::uint64_t width;
    std::uint64_t depth;
    std::int64_t total;
    std::vector<Row> rows;
};

// Only called on exactly width * 8 bytes, so every value is a full 8 bytes.
std::size_t nonzero_values(std::span<const std::uint8_t> values) {
    return count_nonzero(values.size() / 8, [&](std::size_t k) {
        std::uint64_t value;  // byte order does not matter to a test against 0
        std::memcpy(&value, values.data() + 8 * k, 8);
        return value;
    });
}

// Columns must be strictly ascending and below width, and no value may be 0. Example with width 4:
// columns 0 then 2 pass; 2 then 2 is refused because next_column is 3; column 5 is refused.
void check_sparse_pairs(std::span<const std::uint8_t> pairs, std::uint64_t width,
                        const std::string& row) {
    Reader in(pairs, "events");
    std::uint64_t next_column = 0;
    while (in.remaining() != 0) {
        const std::uint64_t column = in.u64();
        if (column < next_column || column >= width) {
            refuse(row + " has a column out of order or out of range");
        }
        if (in.i64() == 0) refuse(row + " lists a counter of 0");
        next_column = column + 1;
    }
}

// Sizes are compared by dividing what remains rather than multiplying the declared count, so a
// huge width or count cannot overflow before it is refused. Example: 20 bytes left and width 3
// gives 20 / 8 = 2 < 3, so the row is refused.
Row read_row(Reader& in, std::uint64_t width, std::uint64_t r) {
    const std::string row = "events row " + std::to_string(r);
    const ArrayForm form = read_form(in, ArrayForm::sparse, row);
    const std::string inside = "the events section ends inside row " + std::to_string(r);
    switch (form) {
        case ArrayForm::zero: return {form, {}};
        case ArrayForm::dense: {
            if (width > in.remaining() / 8) refuse(inside);
            const auto values = in.take(static_cast<std::size_t>(width) * 8);
            const std::size_t nonzero = nonzero_values(values);
            if (nonzero == 0) refuse(row + " is all zeros but not in the zero form");
            // The same rule row_form uses to choose the form, so a dense row that should have been
            // sparse is refused.
            if (binary_state::sparse_is_shorter(nonzero, width)) {
                refuse(row + " must be written in the sparse form");
            }
            return {form, values};
        }
        case ArrayForm::sparse: break;
    }
    // The sparse form first needs its 8-byte count of pairs.
    if (in.remaining() < 8) refuse(inside);
    const std::uint64_t nonzero = in.u64();
    if (nonzero == 0) refuse(row + " is all zeros but not in the zero form");
    if (nonzero > in.remaining() / 16) refuse(inside);
    if (!binary_state::sparse_is_shorter(nonzero, width)) {
        refuse(row + " must be written in the dense form");
    }
    const auto pairs = in.take(static_cast<std::size_t>(nonzero) * 16);
    check_sparse_pairs(pairs, width, row);
    return {form, pairs};
}

EventsRecord read_events(Reader in) {
    // Width, depth and total are read in order, because braced initialisers are evaluated left to
    // right.
    EventsRecord record{in.u64(), in.u64(), in.i64(), {}};
    // Every row takes at least its form byte.
    if (record.depth > in.remaining()) {
        refuse("the events section declares " + std::to_string(record.depth) +
               " rows, more than it holds");
    }
    // depth is already bounded by the section's size here, so the reserve cannot exceed one Row
    // per input byte.
    record.rows.reserve(static_cast<std::size_t>(record.depth));
    for (std::uint64_t r = 0; r < record.depth; ++r) {
        record.rows.push_back(read_row(in, record.width, r));
    }
    in.expect_end();
    return record;
}

std::uint64_t read_total(Reader in) {
    const std::uint64_t total = in.u64();
    in.expect_end();
    return total;
}

// ---- building -----------------------------------------------------------------

// Calls visit(column, counter) for each counter a row lists: every one of a
// dense row, those that are not 0 of a sparse row, none of a zero row.
template <typename Visit>
void for_each_counter(const Row& row, Visit&& visit) {
    // Dense entries are 8 bytes, and k is their column; sparse entries are 16-byte pairs that
    // carry their own column.
    const std::size_t step = row.form == ArrayForm::sparse ? 16 : 8;
    for (std::size_t at = 0, k = 0; at < row.data.size(); at += step, ++k) {
        if (row.form == ArrayForm::sparse) {
            visit(static_cast<std::size_t>(load_little_endian_u64(row.data.data() + at)),
                  static_cast<std::int64_t>(load_little_endian_u64(row.data.data() + at + 8)));
        } else {
            visit(k, static_cast<std::int64_t>(load_little_endian_u64(row.data.data() + at)));
        }
    }
}

// The input is little-endian, so on a little-endian host a dense row is copied byte for byte. For
// other forms the target is zeroed first, since only the listed counters get set.
void write_row(const Row& row, std::span<std::int64_t> target) noexcept {
    if (row.form == ArrayForm::dense && std::endian::native == std::endian::little) {
        std::memcpy(target.data(), row.data.data(), row.data.size());
        return;
    }
    if (row.form != ArrayForm::dense) std::fill(target.begin(), target.end(), 0);
    for_each_counter(row,
                     [&](std::size_t column, std::int64_t counter) { target[column] = counter; });
}

// The table as the rows lie in the input: checked there, then written once into
// the sketch's own table. The record outlives every use of the source.
CountMinSketch::TableSource table_source(const EventsRecord& record) {
    // Gives the sketch two callbacks over the checked record: one feeds a single row's counters to
    // a RowSum (dense rows as raw little-endian bytes), and one writes every row into a depth by
    // width table.
    const auto width = static_cast<std::size_t>(record.width);
    return {record.width, record.depth, record.total,
            [&record](std::size_t r, CountMinSketch::RowSum& sum) {
                const Row& row = record.rows[r];
                if (row.form == ArrayForm::dense) {
                    sum.add_little_endian(row.data);
                } else {
                    for_each_counter(row,
                                     [&](std::size_t, std::int64_t counter) { sum.add(counter); });
                }
            },
            [&record, width](std::span<std::int64_t> table) {
                for (std::size_t r = 0; r < record.rows.size(); ++r) {
                    write_row(record.rows[r], table.subspan(r * width, width));
                }
            }};
}

// A new sketch already holds zero registers and an empty table: restoring them
// would check and copy what is there. Anything else goes through the restore.
bool holds_nothing(const UniquesRecord& record) { return record.form == ArrayForm::zero; }

// A record with a nonzero total but only zero rows still goes through restore_table, so its checks
// still apply.
bool holds_nothing(const EventsRecord& record) {
    return record.total == 0 &&
           std::all_of(record.rows.begin(), record.rows.end(),
                       [](const Row& row) { return row.form == ArrayForm::zero; });
}

// set_state's checks, and that the extremes lie in the outer bins: set_state
// keeps to its specified checks, and a sketch with extremes beyond its bins
// would answer quantiles outside its own range.
void restore_latency(DDSketch& sketch, const DDSketch::State& state) {
    sketch.set_state(state);
    if (!sketch.extremes_lie_in_outer_bins()) {
        throw std::invalid_argument("DDSketch restored extrema lie outside the outermost bins");
    }
}

// The zero form is skipped, since a newly built HyperLogLog already holds zero registers.
void restore_uniques(HyperLogLog& sketch, const UniquesRecord& record) {
    if (!holds_nothing(record)) sketch.restore_registers(record.precision, record.registers);
}

// Built with the alpha that was read, then restored; if the restore throws, no sketch is returned.
DDSketch built_ddsketch(const DDSketch::State& state) {
    DDSketch sketch(state.alpha);
    restore_latency(sketch, state);
    return sketch;
}

HyperLogLog built_hyperloglog(const UniquesRecord& record) {
    HyperLogLog sketch(record.precision);
    restore_uniques(sketch, record);
    return sketch;
}

// Shared by from_bytes and load_bytes, so the whole state is parsed before any target is touched.
EventsRecord read_count_min_sketch(std::span<const std::uint8_t> bytes) {
    Opened state = open_state(bytes, Kind::count_min_sketch);
    auto events = read_events(state.sections.section("events"));
    state.sections.expect_end();
    return events;
}

CountMinSketch built_count_min_sketch(const EventsRecord& record) {
    CountMinSketch sketch(record.width, record.depth);
    // check_table runs as restore_table's argument, so if it throws, restore_table is never
    // called.
    if (!holds_nothing(record)) sketch.restore_table(sketch.check_table(table_source(record)));
    return sketch;
}

bool same_dimensions(const CountMinSketch& sketch, const EventsRecord& record) noexcept {
    return sketch.width() == record.width && sketch.depth() == record.depth;
}

struct StreamLogRecord {
    std::uint64_t total;
    DDSketch::State latency;
    UniquesRecord uniques;
    EventsRecord events;
};

// open_state accepts the deterministic flag only for stream_log; this refuses it anyway. The
// sections are read in braced-initialiser order: total, latency, uniques, events.
StreamLogRecord read_stream_log(std::span<const std::uint8_t> bytes) {
    Opened state = open_state(bytes, Kind::stream_log);
    if ((state.flags & binary_state::kDeterministicFlag) != 0) {
        throw std::invalid_argument("Deterministic serialized state must use the Python backend");
    }
    StreamLogRecord record{read_total(state.sections.section("total")),
                           read_latency(state.sections.section("latency")),
                           read_uniques(state.sections.section("uniques")),
                           read_events(state.sections.section("events"))};
    state.sections.expect_end();
    return record;
}

// `log` already has the record's event dimensions. The settings are checked
// first and then the contents, latencies before uniques, as the Python backend
// does, so that both name the same fault of a state with several.
void restore_stream_log(StreamLog& log, const StreamLogRecord& record) {
    // Latency and uniques are restored into new objects before log.restore is called, so a refusal
    // from their checks is thrown before log is touched.
    DDSketch latency(record.latency.alpha);
    HyperLogLog uniques(record.uniques.precision);
    restore_latency(latency, record.latency);
    restore_uniques(uniques, record.uniques);
    log.restore(std::move(latency), std::move(uniques), table_source(record.events), record.total);
}

// The log is constructed with the record's settings, so restore_stream_log's precondition on event
// dimensions holds.
StreamLog built_stream_log(const StreamLogRecord& record) {
    StreamLog log(record.latency.alpha, record.uniques.precision, record.events.width,
                  record.events.depth);
    restore_stream_log(log, record);
    return log;
}

}  // namespace

namespace binary_state {

// Every refusal throws std::invalid_argument with one common prefix.
[[noreturn]] void refuse(const std::string& problem) {
    throw std::invalid_argument("Cannot load binary state: " + problem);
}

// Checks run in this order: magic, size against the header, version, length field, checksum, kind,
// flags. Because the checksum comes before the kind, a damaged kind byte is reported as a checksum
// mismatch. Only the magic bytes actually present are compared, so a 2-byte prefix of the magic is
// refused as truncated rather than as lacking the magic.
Opened open_state(std::span<const std::uint8_t> bytes, Kind wanted) {
    const std::size_t magic_seen = std::min(bytes.size(), binary_state::kMagic.size());
    if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(magic_seen),
                    binary_state::kMagic.begin()) ||
        bytes.empty()) {
        refuse("not a torvane binary state (no magic number)");
    }
    if (bytes.size() < kHeaderSize) {
        refuse("truncated: " + std::to_string(bytes.size()) + " bytes, shorter than the header");
    }
    // Header bytes 4 to 7 hold a u16 version, a u8 kind and a u8 flags byte; bytes 8 to 15 hold
    // the total length.
    Reader header(bytes.subspan(4, 4), "header");
    const std::uint16_t version = header.u16();
    if (version != binary_state::kVersion) {
        refuse("unsupported format version " + std::to_string(version));
    }
    const std::uint8_t kind = header.u8();
    const std::uint8_t flags = header.u8();
    const std::uint64_t length = u64_at(bytes, 8);
    // The smallest state is a header plus a checksum, 16 + 4 = 20 bytes.
    if (length < kHeaderSize + kChecksumSize) {
        refuse("the length field (" + std::to_string(length) + ") is below the smallest state");
    }
    if (bytes.size() < length) {
        refuse("truncated: " + std::to_string(bytes.size()) + " of " + std::to_string(length) +
               " bytes");
    }
    if (bytes.size() > length) {
        refuse("extended: " + std::to_string(bytes.size()) + " bytes where the header says " +
               std::to_string(length));
    }
    // The checksum covers everything but its own last 4 bytes, header included. Example: for a
    // 100-byte state, bytes 0 to 95 are checksummed and compared with bytes 96 to 99.
    const auto covered = bytes.first(bytes.size() - kChecksumSize);
    if (crc32c(covered) != Reader(bytes.last(kChecksumSize), "checksum").u32()) {
        refuse("checksum mismatch, the state is corrupt");
    }
    if (!known_kind(kind)) {
        refuse("unknown kind " + std::to_string(kind));
    }
    if (static_cast<Kind>(kind) != wanted) {
        refuse("it holds a " + kind_name(static_cast<Kind>(kind)) + ", not a " + kind_name(wanted));
    }
    // The deterministic flag is known only for stream_log; any other bit, or that bit on any other
    // kind, is refused.
    const std::uint8_t known = wanted == Kind::stream_log ? binary_state::kDeterministicFlag : 0;
    if ((flags & ~known) != 0) {
        refuse("unknown flags " + std::to_string(static_cast<unsigned>(flags)));
    }
    // The returned Reader spans from just after the header up to the checksum, which is exactly
    // the sections.
    return {flags, Reader(covered.subspan(kHeaderSize), "state")};
}
}  // namespace binary_state

// ---- entry points -------------------------------------------------------------------

std::size_t write_bytes(const DDSketch& sketch, const ByteStorage& storage) {
    // The bound is kFixedSize plus the bins' bytes; finish returns how many bytes the state
    // actually took.
    Writer out(Kind::ddsketch, storage(kFixedSize + latency_size(sketch)));
    write_latency(out, sketch);
    return std::move(out).finish();
}

std::size_t write_bytes(const HyperLogLog& sketch, const ByteStorage& storage) {
    Writer out(Kind::hyperloglog, storage(kFixedSize + sketch.register_count()));
    write_uniques(out, sketch);
    return std::move(out).finish();
}

std::size_t write_bytes(const CountMinSketch& sketch, const ByteStorage& storage) {
    // nonzero is counted once and used both for the size bound and for writing, so the two cannot
    // disagree.
    const auto nonzero = nonzero_per_row(sketch);
    Writer out(Kind::count_min_sketch, storage(kFixedSize + events_size(sketch, nonzero)));
    write_events(out, sketch, nonzero);
    return std::move(out).finish();
}

// The sections are written in the order read_stream_log reads them: total, latency, uniques,
// events.
std::size_t write_bytes(const StreamLog& log, const ByteStorage& storage) {
    const auto nonzero = nonzero_per_row(log.events());
    Writer out(Kind::stream_log,
               storage(kFixedSize + latency_size(log.latency()) + log.uniques().register_count() +
                       events_size(log.events(), nonzero)));
    write_total(out, log.total_events());
    write_latency(out, log.latency());
    write_uniques(out, log.uniques());
    write_events(out, log.events(), nonzero);
    return std::move(out).finish();
}

// Each overload fills a vector through bytes_in_vector.
std::vector<std::uint8_t> to_bytes(const DDSketch& sketch) { return bytes_in_vector(sketch); }
std::vector<std::uint8_t> to_bytes(const HyperLogLog& sketch) { return bytes_in_vector(sketch); }
std::vector<std::uint8_t> to_bytes(const CountMinSketch& sketch) { return bytes_in_vector(sketch); }
std::vector<std::uint8_t> to_bytes(const StreamLog& log) { return bytes_in_vector(log); }

template <>
DDSketch from_bytes<DDSketch>(std::span<const std::uint8_t> bytes) {
    // The whole state is parsed, and trailing sections refused, before any sketch is built.
    Opened state = open_state(bytes, Kind::ddsketch);
    const auto latency = read_latency(state.sections.section("latency"));
    state.sections.expect_end();
    return built_ddsketch(latency);
}

template <>
HyperLogLog from_bytes<HyperLogLog>(std::span<const std::uint8_t> bytes) {
    Opened state = open_state(bytes, Kind::hyperloglog);
    const auto uniques = read_uniques(state.sections.section("uniques"));
    state.sections.expect_end();
    return built_hyperloglog(uniques);
}

template <>
CountMinSketch from_bytes<CountMinSketch>(std::span<const std::uint8_t> bytes) {
    return built_count_min_sketch(read_count_min_sketch(bytes));
}

template <>
StreamLog from_bytes<StreamLog>(std::span<const std::uint8_t> bytes) {
    return built_stream_log(read_stream_log(bytes));
}

template <>
void load_bytes<DDSketch>(DDSketch& target, std::span<const std::uint8_t> bytes) {
    // The new sketch is built completely before it is assigned, so a refused state leaves target
    // as it was.
    target = from_bytes<DDSketch>(bytes);
}

template <>
void load_bytes<HyperLogLog>(HyperLogLog& target, std::span<const std::uint8_t> bytes) {
    target = from_bytes<HyperLogLog>(bytes);
}

template <>
void load_bytes<CountMinSketch>(CountMinSketch& target, std::span<const std::uint8_t> bytes) {
    // With matching dimensions the table is checked and then restored into target's own storage;
    // otherwise a new sketch replaces target.
    const auto record = read_count_min_sketch(bytes);
    if (same_dimensions(target, record)) {
        target.restore_table(target.check_table(table_source(record)));
    } else {
        target = built_count_min_sketch(record);
    }
}

template <>
void load_bytes<StreamLog>(StreamLog& target, std::span<const std::uint8_t> bytes) {
    // The record is read completely first; matching event dimensions restore in place, anything
    // else builds a new log and assigns it.
    const auto record = read_stream_log(bytes);
    if (same_dimensions(target.events(), record.events)) {
        restore_stream_log(target, record);
    } else {
        target = built_stream_log(record);
    }
}

}  // namespace torvane
