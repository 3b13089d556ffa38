#include "conversion/parallel_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace conversion {
namespace {

constexpr std::size_t window_bytes = 32768;

// zlib's Adler-32 of nothing, given no pointer, is the initial value, not the
// one given.
std::uint32_t adler_after(std::uint32_t adler, const unsigned char* data, std::size_t size) {
  return size == 0 ? adler : static_cast<std::uint32_t>(adler32_z(adler, data, size));
}

// --- The stream's bytes, wherever its pieces lie ---------------------------

class piece_list {
 public:
  explicit piece_list(std::vector<deflate_input> pieces) : pieces_(std::move(pieces)) {
    starts_.reserve(pieces_.size() + 1);
    std::size_t at = 0;
    for (const deflate_input& piece : pieces_) {
      starts_.push_back(at);
      at += piece.size;
    }
    starts_.push_back(at);
  }
  std::size_t size() const { return starts_.back(); }
  // Copies the stream's bytes [from, from + count), which must exist.
  void copy(std::size_t from, std::size_t count, unsigned char* out) const {
    std::size_t index = piece_at(from);
    while (count > 0) {
      const std::size_t offset = from - starts_[index];
      const std::size_t take = std::min(count, pieces_[index].size - offset);
      if (take != 0) std::memcpy(out, pieces_[index].data + offset, take);
      out += take;
      from += take;
      count -= take;
      ++index;
    }
  }
  // The longest stretch from `from` on that lies in one piece.
  std::pair<const unsigned char*, std::size_t> stretch(std::size_t from) const {
    const std::size_t index = piece_at(from);
    const std::size_t offset = from - starts_[index];
    return {pieces_[index].data + offset, pieces_[index].size - offset};
  }

 private:
  // The piece that holds byte `at` (< size()); empty pieces hold nothing.
  std::size_t piece_at(std::size_t at) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, at);
    std::size_t index = static_cast<std::size_t>(after - starts_.begin()) - 1;
    while (pieces_[index].size == 0) ++index;
    return index;
  }
  std::vector<deflate_input> pieces_;
  std::vector<std::size_t> starts_;
};

// --- Reading bits, least significant first, from a copy of the stream ------

// Reads the stream's bits from `start_bit` on: from its pieces, copied out
// `step` bytes at a time as the reading needs them, or from bytes already in
// memory. Past the end it reads zero bits and says so.
class bit_reader {
 public:
  bit_reader(const piece_list& input, std::size_t start_bit, std::size_t step)
      : input_(&input), end_(input.size()), base_(start_bit / 8), step_(std::max<std::size_t>(step, 64)) {
    gather(step_);
    start(start_bit % 8);
  }
  bit_reader(const unsigned char* data, std::size_t size, std::size_t start_bit)
      : end_(size), bytes_(data), size_(size), pos_(start_bit / 8) {
    start(start_bit % 8);
  }
  // At least 56 bits in the buffer (zero bits past the end).
  void refill() {
    if (pos_ + 8 <= size_) {
      std::uint64_t word;
      std::memcpy(&word, bytes_ + pos_, 8);
      bits_ |= word << count_;
      pos_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    slow_refill();
  }
  std::uint64_t peek() const { return bits_; }
  void drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  std::uint32_t take(unsigned n) {
    const auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    drop(n);
    return value;
  }
  // The stream's bit where reading stands.
  std::size_t bit() const { return (base_ + pos_) * 8 - count_; }
  // Whether any bit read so far lay past the end.
  bool overrun() const { return bit() > end_ * 8; }
  void align_to_byte() { drop(count_ % 8); }

  // The reader's state in locals, for the inner loop of inflating: bytes
  // from `next` on are read 8 at a time up to `last_fast`, after that by
  // refill() here.
  struct fast_state {
    const unsigned char* next;
    const unsigned char* last_fast;
    std::uint64_t bits;
    unsigned count;
  };
  fast_state save() const { return {bytes_ + pos_, size_ >= 8 ? bytes_ + size_ - 8 : bytes_, bits_, count_}; }
  void load(const fast_state& f) {
    pos_ = static_cast<std::size_t>(f.next - bytes_);
    bits_ = f.bits;
    count_ = f.count;
  }

 private:
  void start(unsigned skip) {
    refill();
    drop(skip);
  }
  void gather(std::size_t wanted) {
    if (input_ == nullptr) return;
    const std::size_t have_end = base_ + gathered_.size();
    const std::size_t count = std::min(wanted, end_ - std::min(end_, have_end));
    if (count == 0) return;
    // What was read is let go.
    const std::size_t drop_count = std::min(pos_, gathered_.size());
    gathered_.erase(gathered_.begin(), gathered_.begin() + static_cast<std::ptrdiff_t>(drop_count));
    base_ += drop_count;
    pos_ -= drop_count;
    const std::size_t old_size = gathered_.size();
    gathered_.resize(old_size + count);
    input_->copy(base_ + old_size, count, gathered_.data() + old_size);
    bytes_ = gathered_.data();
    size_ = gathered_.size();
  }
  void slow_refill() {
    if (pos_ + 8 > size_) gather(step_);
    if (pos_ + 8 <= size_) return refill();
    while (count_ <= 56) {
      const std::uint64_t byte = pos_ < size_ ? bytes_[pos_] : 0;
      bits_ |= byte << count_;
      ++pos_;
      count_ += 8;
    }
  }
  const piece_list* input_ = nullptr;  // none: the bytes in memory are all there is
  std::size_t end_;                    // the stream's (or those bytes') size
  std::size_t base_ = 0;               // the stream's byte at bytes_[0]
  std::size_t step_ = 0;
  std::vector<unsigned char> gathered_;
  const unsigned char* bytes_ = nullptr;  // gathered_, or the bytes in memory
  std::size_t size_ = 0;
  std::size_t pos_ = 0;  // next byte of bytes_ to go into bits_
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

// --- Huffman codes ---------------------------------------------------------

// An entry: bits 0-7 the code's length, 8-11 its kind, 12-15 extra bits,
// 16-31 the value (a literal, a base length or distance, a subtable's start).
enum entry_kind : std::uint32_t { literal = 0, length = 1, end_of_block = 2, distance = 3, link = 4, invalid = 5 };
constexpr std::uint32_t make_entry(unsigned bits, entry_kind kind, unsigned extra, unsigned value) {
  return bits | (kind << 8) | (extra << 12) | (value << 16);
}
constexpr unsigned bits_of(std::uint32_t e) { return e & 0xff; }
constexpr entry_kind kind_of(std::uint32_t e) { return static_cast<entry_kind>((e >> 8) & 0xf); }
constexpr unsigned extra_of(std::uint32_t e) { return (e >> 12) & 0xf; }
constexpr unsigned value_of(std::uint32_t e) { return e >> 16; }

constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> distance_base = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distance_extra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum class code_set { code_lengths, literal_lengths, distances };

struct huffman_table {
  unsigned root_bits = 0;
  std::vector<std::uint32_t> entries;

  std::uint32_t find(std::uint64_t bits) const {
    const std::uint32_t e = entries[bits & ((1u << root_bits) - 1)];
    if (kind_of(e) != link) return e;
    return entries[value_of(e) + ((bits >> root_bits) & ((1u << extra_of(e)) - 1))];
  }
};

unsigned reversed(unsigned code, unsigned length) {
  unsigned r = 0;
  for (unsigned i = 0; i < length; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

std::uint32_t entry_for(code_set set, unsigned symbol, unsigned bits) {
  switch (set) {
    case code_set::code_lengths:
      return make_entry(bits, literal, 0, symbol);
    case code_set::literal_lengths:
      if (symbol < 256) return make_entry(bits, literal, 0, symbol);
      if (symbol == 256) return make_entry(bits, end_of_block, 0, 0);
      if (symbol < 286) return make_entry(bits, length, length_extra[symbol - 257], length_base[symbol - 257]);
      return make_entry(bits, invalid, 0, 0);
    case code_set::distances:
      if (symbol < 30) return make_entry(bits, distance, distance_extra[symbol], distance_base[symbol]);
      return make_entry(bits, invalid, 0, 0);
  }
  return make_entry(bits, invalid, 0, 0);
}

// Builds the table for code lengths `lengths`; false where they make no
// valid code. As zlib: an over-subscribed set is invalid, and so is an
// incomplete one, except a single code of one bit for literals and lengths or
// distances; no code at all makes a table where every code is invalid.
bool build(huffman_table& table, const std::uint8_t* lengths, unsigned count, code_set set, unsigned root_bits) {
  std::array<unsigned, 16> per_length{};
  for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
  per_length[0] = 0;
  unsigned longest = 15;
  while (longest > 0 && per_length[longest] == 0) --longest;
  table.root_bits = root_bits;
  table.entries.assign(std::size_t{1} << root_bits, make_entry(1, invalid, 0, 0));
  if (longest == 0) return set != code_set::code_lengths;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = left * 2 - static_cast<int>(per_length[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (set == code_set::code_lengths || longest != 1)) return false;

  std::array<unsigned, 16> next_code{};
  unsigned code = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next_code[len] = code;
  }
  const unsigned sub_bits = longest > root_bits ? longest - root_bits : 0;
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const unsigned r = reversed(next_code[len]++, len);
    const std::uint32_t e = entry_for(set, s, len);
    if (len <= root_bits) {
      for (unsigned i = r; i < (1u << root_bits); i += 1u << len) table.entries[i] = e;
      continue;
    }
    const unsigned prefix = r & ((1u << root_bits) - 1);
    if (kind_of(table.entries[prefix]) != link) {
      const auto start = static_cast<unsigned>(table.entries.size());
      table.entries.resize(table.entries.size() + (std::size_t{1} << sub_bits), make_entry(longest, invalid, 0, 0));
      table.entries[prefix] = make_entry(root_bits, link, sub_bits, start);
    }
    const unsigned start = value_of(table.entries[prefix]);
    for (unsigned i = r >> root_bits; i < (1u << sub_bits); i += 1u << (len - root_bits)) table.entries[start + i] = e;
  }
  return true;
}

constexpr unsigned literal_root_bits = 10;
constexpr unsigned distance_root_bits = 8;

struct block_codes {
  huffman_table literals;
  huffman_table distances;
};

const block_codes& fixed_codes() {
  static const block_codes codes = [] {
    block_codes c;
    std::array<std::uint8_t, 288> lit{};
    for (unsigned s = 0; s < 288; ++s) lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    build(c.literals, lit.data(), 288, code_set::literal_lengths, literal_root_bits);
    // Distance codes 30 and 31 exist in the fixed code but mean nothing.
    std::array<std::uint8_t, 32> dist{};
    dist.fill(5);
    build(c.distances, dist.data(), 32, code_set::distances, distance_root_bits);
    return c;
  }();
  return codes;
}

// Reads a dynamic block's code definitions (after its three header bits);
// false where they are not valid.
struct code_lengths {
  unsigned literal_count = 0;
  unsigned distance_count = 0;
  std::array<std::uint8_t, 286 + 30> lengths{};
};

// Reads the code lengths of a dynamic block's codes (after its three header
// bits); false where they are not valid.
bool read_code_lengths(bit_reader& in, code_lengths& out) {
  in.refill();
  out.literal_count = in.take(5) + 257;
  out.distance_count = in.take(5) + 1;
  const unsigned length_code_count = in.take(4) + 4;
  if (out.literal_count > 286 || out.distance_count > 30) return false;
  static constexpr std::array<std::uint8_t, 19> order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> length_lengths{};
  for (unsigned i = 0; i < length_code_count; ++i) {
    if (i % 16 == 0) in.refill();
    length_lengths[order[i]] = static_cast<std::uint8_t>(in.take(3));
  }
  huffman_table length_code;
  if (!build(length_code, length_lengths.data(), 19, code_set::code_lengths, 7)) return false;
  std::array<std::uint8_t, 286 + 30>& lengths = out.lengths;
  const unsigned total = out.literal_count + out.distance_count;
  unsigned have = 0;
  while (have < total) {
    in.refill();
    const std::uint32_t e = length_code.find(in.peek());
    if (kind_of(e) == invalid) return false;
    in.drop(bits_of(e));
    const unsigned symbol = value_of(e);
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    unsigned repeat;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (have == 0) return false;
      value = lengths[have - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (have + repeat > total) return false;
    std::fill_n(lengths.begin() + have, repeat, value);
    have += repeat;
  }
  return lengths[256] != 0;
}

bool read_dynamic_codes(bit_reader& in, block_codes& codes) {
  code_lengths c;
  return read_code_lengths(in, c) &&
         build(codes.literals, c.lengths.data(), c.literal_count, code_set::literal_lengths, literal_root_bits) &&
         build(codes.distances, c.lengths.data() + c.literal_count, c.distance_count, code_set::distances,
               distance_root_bits);
}

// Whether `lengths` make a valid code, as build() would find.
bool lengths_make_code(const std::uint8_t* lengths, unsigned count, code_set set) {
  std::array<unsigned, 16> per_length{};
  unsigned longest = 0;
  for (unsigned s = 0; s < count; ++s) {
    ++per_length[lengths[s]];
    longest = std::max<unsigned>(longest, lengths[s]);
  }
  if (longest == 0) return set != code_set::code_lengths;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = left * 2 - static_cast<int>(per_length[len]);
    if (left < 0) return false;
  }
  return left == 0 || (set != code_set::code_lengths && longest == 1);
}

// Whether a block with its own codes could start at `bit`: not the last, of
// type 2, and code definitions that are valid.
bool could_start_block(const piece_list& input, std::size_t bit, block_codes& scratch) {
  // Bits past the stream's end read as zeros: a header that needs them is no
  // header.
  bit_reader in(input, bit, 1024);
  in.refill();
  if (in.take(3) != 4) return false;
  return read_dynamic_codes(in, scratch) && !in.overrun();
}

// The first bit in [from_bit, to_bit) where a block with its own codes could
// start; to_bit where there is none. Most places fail on their first bits or
// on the code for the code lengths, tested here on a copy of the bytes
// before the whole header is read.
std::size_t find_block_start(const piece_list& input, std::size_t from_bit, std::size_t to_bit) {
  to_bit = std::min(to_bit, input.size() * 8);
  if (from_bit >= to_bit) return to_bit;
  const std::size_t first = from_bit / 8;
  // A header takes up to about 600 bytes.
  const std::size_t count = std::min(input.size() - first, (to_bit + 7) / 8 - first + 1024);
  std::vector<unsigned char> bytes(count + 32, 0);
  input.copy(first, count, bytes.data());
  const auto bits_at = [&](std::size_t bit) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + (bit / 8 - first), 8);
    return word >> (bit % 8);
  };
  block_codes scratch;
  for (std::size_t bit = from_bit; bit < to_bit; ++bit) {
    const std::uint64_t head = bits_at(bit);
    if ((head & 7) != 4 || ((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) continue;
    const unsigned lengths = static_cast<unsigned>((head >> 13) & 15) + 4;
    // The code for the code lengths must be complete.
    std::uint64_t code = bits_at(bit + 17);
    unsigned room = 0;
    for (unsigned i = 0; i < lengths; ++i) {
      if (i == 18) code = bits_at(bit + 17 + 54);
      const unsigned len = static_cast<unsigned>(code & 7);
      code >>= 3;
      if (len != 0) room += 128u >> len;
      if (room > 128) break;
    }
    if (room != 128) continue;
    // The code lengths, read and tested without building the codes.
    bit_reader header(bytes.data(), count, bit - first * 8);
    header.drop(3);
    code_lengths c;
    if (!read_code_lengths(header, c) ||
        !lengths_make_code(c.lengths.data(), c.literal_count, code_set::literal_lengths) ||
        !lengths_make_code(c.lengths.data() + c.literal_count, c.distance_count, code_set::distances))
      continue;
    // The copy here may end inside the header: then again on the stream.
    if (!header.overrun() || could_start_block(input, bit, scratch)) return bit;
  }
  return to_bit;
}

// --- Inflating, speculatively: the window unknown --------------------------

// What a helper made of one piece of the stream. `symbols` holds, after a
// prefix of window_bytes, one entry per byte of output: a byte (below 256),
// or 256 + the index of a byte in the window of 32 KiB before the piece.
struct piece_result {
  bool usable = false;
  std::size_t start_bit = 0;
  std::size_t end_bit = 0;        // the first block boundary at or after the piece's end
  bool final_block = false;       // the stream's last block ended at end_bit
  std::unique_ptr<std::uint16_t[]> symbols;  // not zeroed: only what is made is read
  std::size_t symbol_count = 0;
  std::size_t symbol_room = 0;
  std::size_t resolved_from = 0;  // symbols from here on hold no window references
  std::vector<unsigned char> tail;  // those symbols as bytes
  std::uint32_t tail_adler = 1;
};

enum class block_status { ended, room_wanted, invalid };

// The inner loop: a block's codes, from `in` into `out` from `at` on, until
// the block ends or `at` passes `room` (then the caller makes more room and
// calls again). Up to three literals are decoded per refill of the bits.
block_status inflate_block(bit_reader& in, const block_codes& codes, std::uint16_t* out, std::size_t& at,
                           std::size_t room, std::size_t& references_end) {
  std::uint16_t* references_until = out + references_end;
  const std::uint32_t* lit = codes.literals.entries.data();
  const std::uint64_t lit_mask = (std::uint64_t{1} << codes.literals.root_bits) - 1;
  const unsigned lit_root = codes.literals.root_bits;
  const std::uint32_t* dist = codes.distances.entries.data();
  const std::uint64_t dist_mask = (std::uint64_t{1} << codes.distances.root_bits) - 1;
  const unsigned dist_root = codes.distances.root_bits;
  bit_reader::fast_state f = in.save();
  std::uint16_t* o = out + at;
  std::uint16_t* const o_room = out + room;
  block_status status = block_status::room_wanted;
  bool past_end = false;
  const auto refill = [&] {
    if (f.next <= f.last_fast) {
      std::uint64_t word;
      std::memcpy(&word, f.next, 8);
      f.bits |= word << f.count;
      f.next += (63 - f.count) >> 3;
      f.count |= 56;
    } else {
      in.load(f);
      in.refill();
      f = in.save();
      // Bits past the stream's end are no stream: stop rather than inflate
      // zeros.
      past_end = in.overrun();
    }
  };
  const auto find = [](const std::uint32_t* table, std::uint64_t mask, unsigned root, std::uint64_t bits) {
    const std::uint32_t e = table[bits & mask];
    if (kind_of(e) != link) return e;
    return table[value_of(e) + ((bits >> root) & ((1u << extra_of(e)) - 1))];
  };
  while (o < o_room) {
    refill();
    if (past_end) {
      status = block_status::invalid;
      break;
    }
    std::uint32_t e = find(lit, lit_mask, lit_root, f.bits);
    if (kind_of(e) == literal) {
      f.bits >>= bits_of(e);
      f.count -= bits_of(e);
      *o++ = static_cast<std::uint16_t>(value_of(e));
      e = find(lit, lit_mask, lit_root, f.bits);
      if (kind_of(e) == literal) {
        f.bits >>= bits_of(e);
        f.count -= bits_of(e);
        *o++ = static_cast<std::uint16_t>(value_of(e));
        e = find(lit, lit_mask, lit_root, f.bits);
        if (kind_of(e) == literal) {
          f.bits >>= bits_of(e);
          f.count -= bits_of(e);
          *o++ = static_cast<std::uint16_t>(value_of(e));
          continue;
        }
      }
      // The code found stands at the bits' low end, which a refill keeps.
      refill();
    }
    f.bits >>= bits_of(e);
    f.count -= bits_of(e);
    if (kind_of(e) == end_of_block) {
      status = block_status::ended;
      break;
    }
    if (kind_of(e) != length) {
      status = block_status::invalid;
      break;
    }
    const unsigned length_extra_bits = extra_of(e);
    const unsigned count =
        value_of(e) + static_cast<unsigned>(f.bits & ((std::uint64_t{1} << length_extra_bits) - 1));
    f.bits >>= length_extra_bits;
    f.count -= length_extra_bits;
    e = find(dist, dist_mask, dist_root, f.bits);
    f.bits >>= bits_of(e);
    f.count -= bits_of(e);
    if (kind_of(e) != distance) {
      status = block_status::invalid;
      break;
    }
    const unsigned distance_extra_bits = extra_of(e);
    const std::size_t back =
        value_of(e) + static_cast<std::size_t>(f.bits & ((std::uint64_t{1} << distance_extra_bits) - 1));
    f.bits >>= distance_extra_bits;
    f.count -= distance_extra_bits;
    if (back > static_cast<std::size_t>(o - out)) {
      status = block_status::invalid;
      break;
    }
    const std::uint16_t* from = o - back;
    // A copy of anything that may hold window references may hold them.
    if (from < references_until) references_until = o + count;
    if (back >= 8) {
      // Eight symbols at a time, a few past the copy's end (the room left
      // after `room` takes them; what they overwrite is made next).
      for (unsigned i = 0; i < count; i += 8) std::memcpy(o + i, from + i, 16);
    } else {
      for (unsigned i = 0; i < count; ++i) o[i] = from[i];
    }
    o += count;
  }
  in.load(f);
  at = static_cast<std::size_t>(o - out);
  references_end = static_cast<std::size_t>(references_until - out);
  return status;
}

// Inflates blocks from `in` (standing at a block's start) into `out` after
// its prefix, until a block ends at or after `stop_bit`, or the last one does.
// False on anything invalid, on output beyond `most`, or past the input's end.
bool inflate_blocks(bit_reader& in, std::size_t stop_bit, std::size_t most, piece_result& result) {
  std::size_t at = result.symbol_count;
  std::size_t references_end = window_bytes;
  const auto make_room = [&](std::size_t wanted) {
    if (wanted <= result.symbol_room) return true;
    if (wanted > most + window_bytes) return false;
    const std::size_t room = std::max(wanted, result.symbol_room * 2);
    std::unique_ptr<std::uint16_t[]> bigger(new std::uint16_t[room]);
    std::copy_n(result.symbols.get(), at, bigger.get());
    result.symbols = std::move(bigger);
    result.symbol_room = room;
    return true;
  };
  block_codes dynamic;
  for (;;) {
    in.refill();
    const bool last = in.take(1) != 0;
    const unsigned type = in.take(2);
    const block_codes* codes = nullptr;
    if (type == 0) {
      in.align_to_byte();
      in.refill();
      const unsigned stored = in.take(16);
      const unsigned check = in.take(16);
      if ((stored ^ 0xffff) != check) return false;
      if (!make_room(at + stored)) return false;
      for (unsigned i = 0; i < stored; ++i) {
        if ((i & 3) == 0) in.refill();
        result.symbols[at++] = static_cast<std::uint16_t>(in.take(8));
      }
    } else if (type == 3) {
      return false;
    } else {
      if (type == 1) {
        codes = &fixed_codes();
      } else {
        if (!read_dynamic_codes(in, dynamic)) return false;
        codes = &dynamic;
      }
      for (;;) {
        if (!make_room(at + 258 * 8)) return false;
        const block_status status =
            inflate_block(in, *codes, result.symbols.get(), at, result.symbol_room - 258 * 4, references_end);
        if (status == block_status::invalid) return false;
        if (status == block_status::ended) break;
      }
    }
    if (in.overrun()) return false;
    if (last || in.bit() >= stop_bit) {
      result.symbol_count = at;
      result.resolved_from = std::min(references_end, at);
      result.end_bit = in.bit();
      result.final_block = last;
      return true;
    }
  }
}

// The helper's work on piece `index`: from `from_bit` (the stream's first
// block, or the first place after it where a block could start), to the
// first block boundary at or after `stop_bit`.
void inflate_piece(const piece_list& input, std::size_t from_bit, bool search, std::size_t stop_bit,
                   std::size_t most, std::size_t step, piece_result& result) {
  const std::size_t end_bit = input.size() * 8;
  std::size_t start = from_bit;
  if (search) {
    start = find_block_start(input, from_bit, stop_bit);
    if (start >= std::min(stop_bit, end_bit)) return;
  }
  result.start_bit = start;
  result.symbol_room = window_bytes + std::min<std::size_t>(most, step * 3);
  result.symbols.reset(new std::uint16_t[result.symbol_room]);
  for (std::size_t i = 0; i < window_bytes; ++i) result.symbols[i] = static_cast<std::uint16_t>(256 + i);
  result.symbol_count = window_bytes;
  bit_reader in(input, start, step + step / 4);
  if (!inflate_blocks(in, stop_bit, most, result)) {
    result.symbols.reset();
    return;
  }
  // Window references end early in most pieces: the rest is turned into
  // bytes here, on the helper.
  result.tail.resize(result.symbol_count - result.resolved_from);
  std::transform(result.symbols.get() + result.resolved_from, result.symbols.get() + result.symbol_count,
                 result.tail.begin(), [](std::uint16_t s) { return static_cast<unsigned char>(s); });
  result.tail_adler = adler_after(1, result.tail.data(), result.tail.size());
  // Only the head that holds references is kept for the reader.
  result.symbol_count = result.resolved_from;
  if (result.symbol_room > 2 * result.symbol_count) {
    std::unique_ptr<std::uint16_t[]> head(new std::uint16_t[result.symbol_count]);
    std::copy_n(result.symbols.get(), result.symbol_count, head.get());
    result.symbols = std::move(head);
    result.symbol_room = result.symbol_count;
  }
  result.usable = true;
}

}  // namespace

// --- The reader and its helpers --------------------------------------------

struct parallel_inflater::state {
  state(std::vector<deflate_input> pieces_in, tuning how) : input(std::move(pieces_in)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    helpers = how.threads != 0 ? how.threads : std::min(cores - 1, 8u);
    // The pieces in flight stay an eighth of the stream or less, their
    // output a fraction of the decoded picture: eight pieces per helper, and
    // a piece whose output passes 16 times its size (1 MiB at least, for the
    // tiny pieces of tests) is left to zlib.
    chunk_bytes = how.chunk_bytes != 0 ? how.chunk_bytes
                                       : std::clamp<std::size_t>(input.size() / (8 * std::max(helpers, 1u)),
                                                                 std::size_t{64} << 10, std::size_t{1} << 20);
    most_per_piece = std::max(chunk_bytes * 16, std::size_t{1} << 20);
    const std::size_t deflate_bytes = input.size() > 2 ? input.size() - 2 : 0;
    pieces_total = std::max<std::size_t>(1, (deflate_bytes + chunk_bytes - 1) / chunk_bytes);
    ahead = how.chunks_ahead != 0
                ? how.chunks_ahead
                : static_cast<unsigned>(std::clamp<std::size_t>(pieces_total / 8, 2, std::size_t{helpers} + 2));
    pieces.resize(pieces_total);
  }
  ~state() {
    if (zs_open) inflateEnd(&zs);
  }

  // A piece's way: a helper inflates it (decoded); the reader finds that it
  // starts where the previous one ended and gives it the window before it;
  // a helper, or the reader where the window is short, fills in its window
  // references (resolved); the reader hands out its bytes.
  struct piece {
    bool decoded = false;
    piece_result result;
    std::vector<unsigned char> window_in;
    std::vector<unsigned char> head;  // the symbols with references, as bytes
    std::uint32_t head_adler = 1;
    bool resolved = false;
    std::exception_ptr resolve_failure;
  };

  piece_list input;
  std::size_t chunk_bytes = 0;
  unsigned helpers = 0;
  unsigned ahead = 0;
  std::size_t most_per_piece = 0;
  std::size_t pieces_total = 0;

  // Piece k covers the stream's deflate data from piece_bit(k) on.
  std::size_t piece_bit(std::size_t k) const { return (2 + k * chunk_bytes) * 8; }
  // The piece that a block at `at_bit` lies in: the last whose start is not past it.
  std::size_t piece_of(std::size_t at_bit) const {
    if (pieces_total < 2 || at_bit < piece_bit(1)) return 0;
    return std::min(pieces_total - 1, (at_bit / 8 - 2) / chunk_bytes);
  }

  // Shared with the helpers, under the mutex.
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable piece_done;
  std::vector<piece> pieces;
  std::vector<std::size_t> to_resolve;
  std::size_t next_to_start = 0;  // the next piece a helper inflates
  std::size_t delivering = 0;     // pieces before it are done with
  bool stopping = false;
  std::vector<std::thread> threads;

  // The reader's own.
  bool header_read = false;
  bool failed = false;    // damaged: the next read that needs more throws
  bool ended = false;     // the stream and its checksum are whole
  bool finished = false;  // nothing more will come (ended, or the input ran out)
  std::uint32_t adler = 1;
  std::vector<unsigned char> ready;  // output not yet read
  std::size_t ready_at = 0;
  bool tail_next = false;  // the delivered piece's tail is still to hand out
  // The chain: pieces up to `chained` start where the previous ones ended;
  // `bit` is where the next block starts after them, `window` the 32 KiB
  // before it.
  std::size_t chained = 0;
  std::size_t bit = 16;
  bool chain_ended = false;  // the last block is among the chained pieces
  bool chain_blocked = false;  // the piece at `chained` does not fit: inflated here
  std::vector<unsigned char> window;

  // Inflating as one stream, from a known place with the window known.
  z_stream zs{};
  bool zs_open = false;
  std::size_t zs_next = 0;  // the stream's byte that zlib takes next
  bool zs_live = false;     // zlib stands right after the output handed out
  std::vector<unsigned char> sequential_out;

  // --- The helpers ---

  void helper() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [this] {
        return stopping || !to_resolve.empty() ||
               (next_to_start < pieces_total && next_to_start < delivering + ahead);
      });
      if (stopping) return;
      if (!to_resolve.empty()) {
        const std::size_t k = to_resolve.front();
        to_resolve.erase(to_resolve.begin());
        lock.unlock();
        try {
          resolve_head(pieces[k]);
        } catch (...) {
          // Out of memory: the reader meets it when it hands the piece out.
          pieces[k].resolve_failure = std::current_exception();
        }
        lock.lock();
        pieces[k].resolved = true;
        piece_done.notify_all();
        continue;
      }
      const std::size_t k = next_to_start++;
      lock.unlock();
      piece_result result;
      try {
        const std::size_t stop = k + 1 < pieces_total ? piece_bit(k + 1) : std::numeric_limits<std::size_t>::max();
        inflate_piece(input, k == 0 ? 16 : piece_bit(k), k != 0, stop, most_per_piece, chunk_bytes, result);
      } catch (...) {
        // Out of memory: the reader inflates this piece itself.
        result = piece_result{};
      }
      lock.lock();
      if (k >= delivering) pieces[k].result = std::move(result);
      pieces[k].decoded = true;
      piece_done.notify_all();
    }
  }

  void start_helpers() {
    if (input.size() <= 2 || pieces_total < 2) return;
    try {
      for (unsigned i = 0; i < helpers; ++i) threads.emplace_back([this] { helper(); });
    } catch (const std::system_error&) {
      // As many as could be had; with none, the reader does it all.
    }
  }

  void stop_helpers() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }

  // --- Window references ---

  // A piece's head as bytes, its references looked up in window_in; false
  // where one reaches before the stream's start (window_in shorter than a
  // window).
  static bool resolve_head(piece& p) {
    const piece_result& r = p.result;
    const std::size_t count = r.symbol_count - window_bytes;
    // Each symbol's byte by one look-up: bytes stand for themselves, window
    // references for the window's bytes, and references before the stream's
    // start for a value no byte has.
    const std::unique_ptr<std::uint16_t[]> byte_of(new std::uint16_t[256 + window_bytes]);
    for (unsigned i = 0; i < 256; ++i) byte_of[i] = static_cast<std::uint16_t>(i);
    const std::size_t missing = window_bytes - p.window_in.size();
    for (std::size_t i = 0; i < window_bytes; ++i)
      byte_of[256 + i] = i < missing ? std::uint16_t{0x100} : p.window_in[i - missing];
    p.head.resize(count);
    const std::uint16_t* symbols = r.symbols.get() + window_bytes;
    std::uint16_t outside = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t b = byte_of[symbols[i]];
      outside |= b;
      p.head[i] = static_cast<unsigned char>(b);
    }
    if (outside > 0xff) return false;
    p.head_adler = adler_after(1, p.head.data(), p.head.size());
    p.result.symbols.reset();
    std::vector<unsigned char>().swap(p.window_in);
    return true;
  }

  // The window after a piece that follows `window`: its last 32 KiB of
  // output, its references looked up (the piece's head may still be symbols).
  void move_window_past(const piece& p) {
    const piece_result& r = p.result;
    const std::size_t head_count = r.symbol_count - window_bytes;
    const std::size_t tail_count = r.tail.size();
    std::vector<unsigned char> next;
    next.reserve(window_bytes);
    const std::size_t total = window.size() + head_count + tail_count;
    const std::size_t skip = total > window_bytes ? total - window_bytes : 0;
    // From the old window, the head and the tail, past the first `skip` bytes.
    if (skip < window.size()) next.insert(next.end(), window.begin() + static_cast<std::ptrdiff_t>(skip), window.end());
    const std::size_t head_from = skip > window.size() ? std::min(skip - window.size(), head_count) : 0;
    if (p.resolved) {
      next.insert(next.end(), p.head.begin() + static_cast<std::ptrdiff_t>(head_from), p.head.end());
    } else {
      const std::size_t missing = window_bytes - window.size();
      for (std::size_t i = head_from; i < head_count; ++i) {
        const std::uint16_t s = r.symbols[window_bytes + i];
        next.push_back(s < 256 ? static_cast<unsigned char>(s) : window[s - 256 - missing]);
      }
    }
    const std::size_t tail_from = skip > window.size() + head_count ? skip - window.size() - head_count : 0;
    next.insert(next.end(), r.tail.begin() + static_cast<std::ptrdiff_t>(tail_from), r.tail.end());
    window = std::move(next);
  }

  // --- The reader ---

  void read_header() {
    header_read = true;
    if (input.size() < 2) {
      finished = true;
      return;
    }
    unsigned char h[2];
    input.copy(0, 2, h);
    if ((h[0] & 0x0f) != 8 || (h[0] >> 4) > 7 || ((h[0] << 8) | h[1]) % 31 != 0 || (h[1] & 0x20) != 0) {
      failed = true;
      return;
    }
    start_helpers();
  }

  void keep_window(const unsigned char* data, std::size_t size) {
    if (size >= window_bytes) {
      window.assign(data + size - window_bytes, data + size);
      return;
    }
    const std::size_t keep = std::min(window.size(), window_bytes - size);
    window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
    window.insert(window.end(), data, data + size);
  }

  // Adds to the chain the pieces the helpers are done with, as far as they
  // fit; with `wait`, waits for the next one first. Under the lock.
  void extend_chain(std::unique_lock<std::mutex>& lock, bool wait) {
    while (!chain_ended && !chain_blocked && chained < pieces_total && chained < delivering + ahead) {
      piece& p = pieces[chained];
      if (!p.decoded) {
        if (!wait) return;
        piece_done.wait(lock, [&] { return p.decoded; });
      }
      wait = false;
      if (!p.result.usable || p.result.start_bit != bit) {
        chain_blocked = true;
        return;
      }
      std::vector<unsigned char> window_before = window;
      if (window.size() < window_bytes) {
        // Near the stream's start: references may reach before it, which
        // only this thread can tell in time.
        p.window_in = window;
        lock.unlock();
        const bool fits = resolve_head(p);
        lock.lock();
        if (!fits) {
          chain_blocked = true;
          return;
        }
        p.resolved = true;
      }
      move_window_past(p);
      bit = p.result.end_bit;
      chain_ended = p.result.final_block;
      if (!p.resolved) {
        // From here on the piece is the helper's until it is resolved.
        p.window_in = std::move(window_before);
        to_resolve.push_back(chained);
        work_ready.notify_one();
      }
      ++chained;
      zs_live = false;
    }
  }

  // Drops the pieces before `k`, which the stream went past another way.
  void skip_to(std::unique_lock<std::mutex>&, std::size_t k) {
    for (std::size_t i = delivering; i < k && i < pieces_total; ++i) pieces[i] = piece{};
    delivering = k;
    chained = k;
    next_to_start = std::max(next_to_start, k);
    work_ready.notify_all();
  }

  void open_sequential() {
    if (zs_open) inflateEnd(&zs);
    zs = z_stream{};
    zs_open = false;
    if (inflateInit2(&zs, -15) != Z_OK) throw std::bad_alloc();
    zs_open = true;
    if (!window.empty() && inflateSetDictionary(&zs, window.data(), static_cast<uInt>(window.size())) != Z_OK)
      throw std::bad_alloc();
    zs_next = bit / 8;
    if (bit % 8 != 0) {
      unsigned char byte = 0;
      if (zs_next < input.size()) input.copy(zs_next, 1, &byte);
      inflatePrime(&zs, static_cast<int>(8 - bit % 8), byte >> (bit % 8));
      ++zs_next;
    }
    zs_live = true;
  }

  // Inflates on this thread from `bit`, some output at a time, until a block
  // boundary at or after `stop`: then `bit` is there.
  void inflate_sequentially(std::size_t stop) {
    if (!zs_live) open_sequential();
    constexpr std::size_t step = std::size_t{256} << 10;
    sequential_out.resize(step);
    std::size_t made = 0;
    bool stream_ended = false;
    bool at_stop = false;
    while (made < step) {
      if (zs.avail_in == 0 && zs_next < input.size()) {
        const auto [data, size] = input.stretch(zs_next);
        const std::size_t take = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
        zs.next_in = const_cast<unsigned char*>(data);
        zs.avail_in = static_cast<uInt>(take);
        zs_next += take;
      }
      zs.next_out = sequential_out.data() + made;
      zs.avail_out = static_cast<uInt>(step - made);
      const uInt had_in = zs.avail_in;
      const int r = ::inflate(&zs, Z_BLOCK);
      const std::size_t got = step - made - zs.avail_out;
      made += got;
      const std::size_t at_bit = (zs_next - zs.avail_in) * 8 - static_cast<std::size_t>(zs.data_type & 7);
      if (r == Z_STREAM_END) {
        bit = (zs_next - zs.avail_in) * 8;
        stream_ended = true;
        break;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) {
        failed = true;
        break;
      }
      if ((zs.data_type & 128) != 0 && got + (had_in - zs.avail_in) > 0) {
        bit = at_bit;
        if (at_bit >= stop) {
          at_stop = true;
          break;
        }
      }
      if (got == 0 && had_in == zs.avail_in && zs.avail_in == 0 && zs_next >= input.size()) {
        finished = true;  // the input ran out before the stream's end
        break;
      }
    }
    ready.assign(sequential_out.begin(), sequential_out.begin() + static_cast<std::ptrdiff_t>(made));
    ready_at = 0;
    adler = adler_after(adler, ready.data(), made);
    keep_window(ready.data(), made);
    if (at_stop) chain_blocked = false;
    if (stream_ended) end_of_stream();
  }

  // After the last block, at `bit`: the checksum, at the next whole byte.
  void end_of_stream() {
    finished = true;
    const std::size_t at = (bit + 7) / 8;
    if (input.size() < at + 4) return;
    unsigned char c[4];
    input.copy(at, 4, c);
    const std::uint32_t stored = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) |
                                 (std::uint32_t{c[2]} << 8) | c[3];
    if (stored != adler) {
      failed = true;
      return;
    }
    ended = true;
  }

  // Makes more output ready, or learns that none will come.
  void advance() {
    if (!header_read) read_header();
    if (failed || finished) return;
    if (threads.empty()) {
      inflate_sequentially(std::numeric_limits<std::size_t>::max());
      return;
    }
    std::unique_lock lock(mutex);
    if (tail_next) {
      // The delivered piece's tail, which the helper made bytes.
      piece& p = pieces[delivering];
      tail_next = false;
      ready = std::move(p.result.tail);
      ready_at = 0;
      adler = static_cast<std::uint32_t>(adler32_combine(adler, p.result.tail_adler, static_cast<z_off_t>(ready.size())));
      const bool last = p.result.final_block;
      const std::size_t end = p.result.end_bit;
      p = piece{};
      ++delivering;
      work_ready.notify_all();
      if (last) {
        bit = end;
        lock.unlock();
        end_of_stream();
      }
      return;
    }
    extend_chain(lock, false);
    if (delivering == chained && !chain_blocked && !chain_ended) extend_chain(lock, true);
    if (delivering < chained) {
      piece& p = pieces[delivering];
      piece_done.wait(lock, [&] { return p.resolved; });
      if (p.resolve_failure) std::rethrow_exception(p.resolve_failure);
      ready = std::move(p.head);
      ready_at = 0;
      adler = static_cast<std::uint32_t>(adler32_combine(adler, p.head_adler, static_cast<z_off_t>(ready.size())));
      tail_next = true;
      return;
    }
    // Every piece before it handed out, the one at `chained` did not fit:
    // inflated here, with the window known, until a block boundary past
    // its end, and on through the pieces no helper took.
    std::size_t k = piece_of(bit);
    if (k >= next_to_start) next_to_start = k + 1;
    const std::size_t stop = k + 1 < pieces_total ? piece_bit(k + 1) : std::numeric_limits<std::size_t>::max();
    lock.unlock();
    inflate_sequentially(stop);
    lock.lock();
    if (!chain_blocked && !failed && !finished) skip_to(lock, piece_of(bit));
  }
};

parallel_inflater::parallel_inflater(std::vector<deflate_input> input)
    : parallel_inflater(std::move(input), tuning{}) {}

parallel_inflater::parallel_inflater(std::vector<deflate_input> input, tuning how)
    : state_(std::make_unique<state>(std::move(input), how)) {}

parallel_inflater::~parallel_inflater() { state_->stop_helpers(); }

std::size_t parallel_inflater::read(unsigned char* out, std::size_t size) {
  state& s = *state_;
  std::size_t done = 0;
  while (done < size) {
    if (s.ready_at == s.ready.size()) {
      if (s.failed) throw damaged_deflate("damaged deflate data");
      if (s.finished) break;
      s.advance();
      if (s.ready_at == s.ready.size() && s.failed) throw damaged_deflate("damaged deflate data");
      continue;
    }
    const std::size_t take = std::min(size - done, s.ready.size() - s.ready_at);
    std::memcpy(out + done, s.ready.data() + s.ready_at, take);
    s.ready_at += take;
    done += take;
  }
  return done;
}

bool parallel_inflater::ended() const { return state_->ended && state_->ready_at == state_->ready.size(); }

}  // namespace conversion
