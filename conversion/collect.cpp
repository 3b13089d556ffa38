#include "conversion/collect.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <new>
#include <stdexcept>
#include <utility>

#include "conversion/errors.h"
#include "conversion/file_system.h"

namespace conversion {

namespace {

struct pcre2_code_deleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct pcre2_match_data_deleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using pcre2_code_ptr = std::unique_ptr<pcre2_code, pcre2_code_deleter>;
using pcre2_match_data_ptr = std::unique_ptr<pcre2_match_data, pcre2_match_data_deleter>;

std::string pcre2_message(int error_code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(error_code, buffer, sizeof buffer) < 0) return "unknown error";
  return reinterpret_cast<const char*>(buffer);
}

// $ only at the very end, so "a.jpg\n" is no image; file names need not be
// valid UTF-8, and a stray byte must simply fail to be a word character
// rather than make the whole match an error.
pcre2_code_ptr compile_image_name_pattern() {
  static constexpr char pattern[] = "[\\w]+\\.(jpg|png|jpeg)$";
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code_ptr code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
      PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF,
      &error_code, &error_offset, nullptr));
  if (!code) throw std::logic_error("the image name pattern does not compile: " + pcre2_message(error_code));
  return code;
}

const pcre2_code& image_name_pattern() {
  static const pcre2_code_ptr code = compile_image_name_pattern();
  return *code;
}

std::string quoted(const std::string& path) { return '"' + path + '"'; }

[[noreturn]] void throw_cannot_list(const std::string& path, const file_error& failure) {
  throw folder_error("cannot list folder " + quoted(path) + ": " + failure.what());
}

// A folder on the way down from the chosen one, and how far its listing has
// been taken. The walk keeps these on a stack of its own rather than
// recursing, so that a tree of any depth is walked; a link leading back to
// any of them would be descended without end, so each is known by identity.
struct open_folder {
  folder_listing listing;
  std::string path;
  std::size_t next = 0;
};

// Null when the folder has gone since it was examined: like any entry that
// vanished after the listing, it is passed over.
std::optional<folder_listing> list_subfolder(file_system& files, const std::string& path) {
  try {
    return files.list_folder(path);
  } catch (const file_error& failure) {
    if (failure.gone) return std::nullopt;
    throw_cannot_list(path, failure);
  }
}

void enter(std::vector<open_folder>& chain, folder_listing listing, std::string path) {
  for (const open_folder& ancestor : chain) {
    if (ancestor.listing.identity == listing.identity)
      throw folder_error("folder " + quoted(path) + " loops back to " + quoted(ancestor.path));
  }
  chain.push_back({std::move(listing), std::move(path)});
}

// The maximal run of non-digits from `pos`; `pos` moves behind it.
std::string_view text_run(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && !(s[pos] >= '0' && s[pos] <= '9')) ++pos;
  return s.substr(start, pos - start);
}

// The maximal run of digits from `pos` without its leading zeros, so that 07
// and 7 are the same number; `pos` moves behind the whole run.
std::string_view number_run(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  std::string_view digits = s.substr(start, pos - start);
  const std::size_t first_significant = digits.find_first_not_of('0');
  return first_significant == std::string_view::npos ? std::string_view() : digits.substr(first_significant);
}

}  // namespace

bool is_image_name(std::string_view path) {
  const pcre2_code& code = image_name_pattern();
  // One per thread, made once: the test runs for every file of the tree.
  thread_local const pcre2_match_data_ptr match_data(pcre2_match_data_create_from_pattern(&code, nullptr));
  if (!match_data) throw std::bad_alloc();
  const int result = pcre2_match(&code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0,
                                 match_data.get(), nullptr);
  if (result >= 0) return true;
  if (result == PCRE2_ERROR_NOMATCH) return false;
  throw folder_error("cannot test the name " + quoted(std::string(path)) + ": " + pcre2_message(result));
}

void img_search(const std::string& mypath, std::vector<std::string>& filenames, file_system& files) {
  std::vector<open_folder> chain;
  try {
    enter(chain, files.list_folder(mypath), mypath);
  } catch (const file_error& failure) {
    throw_cannot_list(mypath, failure);
  }
  while (!chain.empty()) {
    open_folder& folder = chain.back();
    if (folder.next == folder.listing.entries.size()) {
      chain.pop_back();
      continue;
    }
    const folder_entry& entry = folder.listing.entries[folder.next++];
    std::string entry_path = join_path(folder.path, entry.name);
    switch (entry.kind) {
      case entry_kind::regular:
        if (is_image_name(entry_path)) filenames.push_back(std::move(entry_path));
        break;
      case entry_kind::folder:
        // A subfolder's images go where the subfolder stands: it is walked
        // before the next entry.
        if (auto listing = list_subfolder(files, entry_path)) enter(chain, std::move(*listing), std::move(entry_path));
        break;
      case entry_kind::unknown:
        // An entry we cannot see into might well be a folder full of images:
        // losing those without a word is worse.
        throw folder_error("cannot examine " + quoted(entry_path) + ": " + entry.error);
      case entry_kind::other:    // devices, FIFOs, sockets: never opened
      case entry_kind::missing:  // dangling links, entries gone since the listing
        break;
    }
  }
}

// Runs are compared as wholes: with "a1.jpg" against "a.jpg" the text runs
// are "a" and "a.jpg", and the shorter sorts first, which a plain character
// comparison ('1' against '.') would get the other way round. The end of a
// path acts as an empty text run, which gives the same result as "the shorter
// sequence first". string_view compares bytes as unsigned, and byte order of
// UTF-8 is code-point order.
bool natural_less(std::string_view a, std::string_view b) {
  std::size_t pos_a = 0;
  std::size_t pos_b = 0;
  for (;;) {
    const std::string_view text_a = text_run(a, pos_a);
    const std::string_view text_b = text_run(b, pos_b);
    if (const int order = text_a.compare(text_b); order != 0) return order < 0;
    if (pos_a == a.size() || pos_b == b.size()) return pos_a == a.size() && pos_b != b.size();

    // Value order for any length: fewer significant digits is smaller, and
    // equal lengths compare digit by digit.
    const std::string_view number_a = number_run(a, pos_a);
    const std::string_view number_b = number_run(b, pos_b);
    if (number_a.size() != number_b.size()) return number_a.size() < number_b.size();
    if (const int order = number_a.compare(number_b); order != 0) return order < 0;
  }
}

std::vector<std::string> natural_order(const std::vector<std::string>& filenames) {
  std::vector<std::string> ordered = filenames;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return natural_less(a, b); });
  return ordered;
}

}  // namespace conversion
