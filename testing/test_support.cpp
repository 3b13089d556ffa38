/*
 * Supplies what the tests need around the code they exercise: scratch folders, file access, a log
 * that records its calls, PDFs read back through qpdf, and work run in a child process. read_pdf
 * goes through page_images and read_image and reports trouble as test failures instead of
 * throwing. Outside Windows, run_in_child forks and finish_child sends the result back through a
 * pipe; on Windows the work runs in the test's own process. become_unprivileged_owner_of gives up
 * root for good, so it suits work passed to run_in_child rather than the test process itself.
 */
#include "testing/test_support.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFJob.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace testing_support {

// u8string yields char8_t, which doesn't convert to std::string by itself, so the bytes are copied
// one by one.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

temp_dir::temp_dir() {
  // create_directory makes the folder only where none is: a name another
  // test (or process) took is passed over.
  static std::mt19937_64 generator{std::random_device{}()};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // A name already taken makes create_directory return false and the next number is drawn; other
  // errors throw at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / ("orvanta-test-" + std::to_string(generator() % 1000000000000));
    if (std::filesystem::create_directory(candidate)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // Tests take permissions away from folders; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Must happen before the increment, which is what descends into the folder: one unlocked here
    // can be opened in the next step. Links are left out because permissions() would follow them
    // to a target that may lie outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  // The iterator yields only what is inside the folder, so the folder itself needs its own call.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // Errors go into `ignored` because an exception leaving a destructor would end the process.
  std::filesystem::remove_all(path_, ignored);
}

// The old folder is noted before the change. The setting belongs to the whole process, so nested
// objects must end in reverse order, as scopes do.
working_directory::working_directory(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

working_directory::~working_directory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

void write_file(const std::filesystem::path& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  // Also catches a file that couldn't be opened, since the write leaves a failed stream failed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  write_file(path, bytes(content.begin(), content.end()));
}

bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // These iterators take every byte as it is, without skipping white space; an empty file gives
  // empty bytes.
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path fixtures_dir() {
  std::filesystem::path dir = ORVANTA_FIXTURES_DIR;
  std::error_code ignored;
  // An empty path tells the caller that the fixtures are not there; an error while looking counts
  // as absence too.
  return std::filesystem::is_directory(dir / "pngsuite", ignored) ? dir : std::filesystem::path();
}

// use() comes first, so a call that throws leaves no trace in the record. `text` collects only
// what was inserted, while `events` also keeps the order of the other calls.
void recording_log::insert(std::string_view inserted) {
  use();
  text += inserted;
  events += inserted;
}

void recording_log::refresh() {
  use();
  events += "<refresh>";
}

void recording_log::scroll_to_end() {
  use();
  events += "<scroll>";
}

// Doesn't go through use(), so a pause never counts towards close_at. The number is cut, not
// rounded, to three characters: 0.25 is recorded as <pause 0.2>.
void recording_log::pause(double seconds) { events += "<pause " + std::to_string(seconds).substr(0, 3) + ">"; }

// Counts the calls of insert, refresh and scroll_to_end together; the one whose number equals
// close_at throws. With close_at at 3, the first two calls are recorded and the third is not.
void recording_log::use() {
  if (++uses_ == close_at) throw conversion::log_closed("the window was closed");
}

void draw(conversion::pdf_document& doc, const conversion::image& img, double x, double y, double width,
          double height) {
  doc.draw_image(conversion::describe_for_pdf(img), img.orientation, x, y, width, height);
}

// Replaces the measured seconds, which differ from run to run, by a fixed T so that logs can be
// compared. The pattern also takes exponents such as 1.2e-05.
std::string without_time(const std::string& log) {
  return std::regex_replace(log, std::regex("获取图片时间为: [0-9.e+-]+秒"), "获取图片时间为: T秒");
}

namespace {

// Copies the bytes, so the result doesn't depend on qpdf's buffer staying alive.
bytes buffer_bytes(const std::shared_ptr<Buffer>& buffer) {
  const unsigned char* data = buffer->getBuffer();
  return bytes(data, data + buffer->getSize());
}

// A missing key reads as null and gives an empty string. unparseResolved follows a reference, so
// the text is the value itself and not something like "5 0 R".
std::string entry_text(QPDFObjectHandle dict, const char* key) {
  QPDFObjectHandle value = dict.getKey(key);
  return value.isNull() ? std::string() : value.unparseResolved();
}

pdf_image read_image(QPDFObjectHandle xobject, const std::array<double, 6>& matrix) {
  pdf_image result;
  result.matrix = matrix;
  QPDFObjectHandle dict = xobject.getDict();
  result.width = dict.getKey("/Width").getIntValueAsInt();
  result.height = dict.getKey("/Height").getIntValueAsInt();
  result.bits_per_component = dict.getKey("/BitsPerComponent").getIntValueAsInt();
  result.color_space = entry_text(dict, "/ColorSpace");
  result.filter = entry_text(dict, "/Filter");
  result.decode = entry_text(dict, "/Decode");
  result.mask = entry_text(dict, "/Mask");
  result.decode_parms = entry_text(dict, "/DecodeParms");
  // The stream as stored, before any filter is undone.
  result.raw = buffer_bytes(xobject.getRawStreamData());
  // These two filters lie beyond qpdf's generalized decoding, so `samples` stays empty for them
  // and only `raw` can be compared.
  if (result.filter != "/DCTDecode" && result.filter != "/CCITTFaxDecode") result.samples = buffer_bytes(xobject.getStreamData(qpdf_dl_generalized));
  QPDFObjectHandle soft_mask = dict.getKey("/SMask");
  // Without an /SMask entry the value is null, not a stream, and has_soft_mask keeps its default.
  if (soft_mask.isStream()) {
    result.has_soft_mask = true;
    result.soft_mask_samples = buffer_bytes(soft_mask.getStreamData(qpdf_dl_generalized));
    result.soft_mask_raw = buffer_bytes(soft_mask.getRawStreamData());
    result.soft_mask_matte = entry_text(soft_mask.getDict(), "/Matte");
  }
  return result;
}

// The images a page draws, each with the matrix of the `cm` before its `Do`,
// for content of the form the writer makes: q a b c d e f cm /Name Do Q.
std::vector<pdf_image> page_images(QPDFPageObjectHelper page) {
  std::vector<pdf_image> images;
  bytes data = buffer_bytes(page.getObjectHandle().getKey("/Contents").getStreamData());
  std::string content(data.begin(), data.end());
  std::istringstream tokens(content);
  std::vector<std::string> operands;
  // Holds the numbers of the last cm as they stand: a second cm replaces them instead of
  // multiplying, and Q doesn't restore them. This is right only for the simple form described
  // above.
  std::array<double, 6> matrix{1, 0, 0, 1, 0, 0};
  std::string token;
  QPDFObjectHandle xobjects = page.getObjectHandle().getKey("/Resources").getKey("/XObject");
  while (tokens >> token) {
    if (token == "cm") {
      EXPECT_EQ(operands.size(), 6u) << content;
      for (std::size_t i = 0; i < 6 && i < operands.size(); ++i) matrix[i] = std::stod(operands[i]);
      operands.clear();
    } else if (token == "Do") {
      EXPECT_EQ(operands.size(), 1u) << content;
      // The operand keeps its slash, as in "/Name", which is how qpdf spells the keys of a
      // dictionary.
      if (!operands.empty()) images.push_back(read_image(xobjects.getKey(operands.back()), matrix));
      operands.clear();
    } else if (token == "q" || token == "Q") {
      operands.clear();
    } else {
      // Any other token is kept as an operand, even an operator. One that the writer shouldn't
      // have put there thus spoils the count and fails the expectations above.
      operands.push_back(token);
    }
  }
  return images;
}

}  // namespace

std::vector<pdf_page> read_pdf(const std::filesystem::path& path) {
  std::vector<pdf_page> pages;
  QPDF pdf;
  // Keeps qpdf from printing its warnings. They are still collected, and each becomes a test
  // failure at the end.
  pdf.setSuppressWarnings(true);
  try {
    pdf.processFile(utf8(path).c_str());
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
      pdf_page result;
      QPDFObjectHandle box = page.getObjectHandle().getKey("/MediaBox");
      for (int i = 0; i < 4 && i < box.getArrayNItems(); ++i)
        result.media_box[static_cast<std::size_t>(i)] = box.getArrayItem(i).getNumericValue();
      result.images = page_images(page);
      pages.push_back(std::move(result));
    }
  } catch (const std::exception& failure) {
    // The test fails but goes on, with the pages read before the error.
    ADD_FAILURE() << "qpdf cannot read " << path << ": " << failure.what();
  }
  for (const QPDFExc& warning : pdf.getWarnings())
    ADD_FAILURE() << "qpdf warns about " << path << ": " << warning.what();
  return pages;
}

bool qpdf_check(const std::filesystem::path& path, std::string* report) {
  // qpdf's own job, in this process: what `qpdf --check` prints and the exit
  // status it would give, with no program to find and no shell quoting.
  std::ostringstream output;
  // Starts as an error, so an exception before the exit code is known can't pass for success.
  int status = QPDFJob::EXIT_ERROR;
  try {
    QPDFJob job;
    std::shared_ptr<QPDFLogger> logger = QPDFLogger::create();
    logger->setOutputStreams(&output, &output);
    job.setLogger(logger);
    job.setMessagePrefix("qpdf");
    job.config()->inputFile(utf8(path))->check()->checkConfiguration();
    job.run();
    status = job.getExitCode();
  } catch (const std::exception& failure) {
    output << "qpdf: " << failure.what() << "\n";
  }
  // Filled on success and failure alike, including the text of an exception.
  if (report) *report = output.str();
  // Both the status and the sentence are needed. A file with mere warnings fails too, since qpdf
  // ends with a status other than 0 for them.
  return status == 0 &&  // QPDFJob::EXIT_SUCCESS, which <cstdlib>'s macro hides
         output.str().find("No syntax or stream encoding errors found") != std::string::npos;
}

std::string system_words([[maybe_unused]] int posix_error, [[maybe_unused]] unsigned long windows_error) {
#ifdef _WIN32
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
  // here, hence the cast of a pointer to the pointer; LocalFree releases it.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      windows_error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) throw std::runtime_error("no message for system error " + std::to_string(windows_error));
  std::string text = utf8(std::filesystem::path(std::wstring(buffer, length)));
  ::LocalFree(buffer);
  // System messages end with a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
#else
  return std::strerror(posix_error);
#endif
}

#ifdef _WIN32
// No fork on Windows: the work runs in this process, and its memory is not
// measured.
long peak_resident_kib() { return 0; }

// An exception gives the same text and ending as in the forking version, so tests can expect one
// outcome on both. Whatever `work` changes in the process stays changed.
child_outcome run_in_child(const std::function<std::string()>& work) {
  child_outcome outcome;
  try {
    outcome.output = work();
  } catch (const std::exception& failure) {
    outcome.output = std::string("unexpected: ") + failure.what();
    outcome.ending = "exit status 1";
  }
  return outcome;
}
#else
// VmHWM is the highest resident size the process has reached so far. stol skips the blanks before
// the number and stops at the unit behind it.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

namespace {

// A pipe may take only part of the text at a time, so writing goes on until all is sent. _exit
// skips the exit handlers and static destructors inherited from the test process, which must run
// only there. Status 3 means the report couldn't be delivered.
[[noreturn]] void finish_child(int pipe_end, const std::string& text, int code) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(pipe_end, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) ::_exit(3);
    done += static_cast<std::size_t>(wrote);
  }
  ::_exit(code);
}

}  // namespace

child_outcome run_in_child(const std::function<std::string()>& work) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(report[0]);
    // The first line carries the memory figure, the rest what `work` returned.
    std::string output;
    int code = 0;
    long growth = 0;
    try {
      const long at_start = peak_resident_kib();
      output = work();
      // Growth of the peak, not of the present use: 0 if `work` stays below a peak reached before
      // it, and large even if it has freed everything since.
      growth = peak_resident_kib() - at_start;
    } catch (const std::exception& failure) {
      output = std::string("unexpected: ") + failure.what();
      code = 1;
    }
#if defined(__SANITIZE_ADDRESS__)
    // Asked for explicitly, because leaving through _exit would skip the check that normally runs
    // at exit.
    if (__lsan_do_recoverable_leak_check() != 0) {
      output += "\nleaks found";
      code = 1;
    }
#endif
    finish_child(report[1], std::to_string(growth) + "\n" + output, code);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end before waiting: a child with more to report than the pipe holds would block
  // in its write and never exit if waitpid came first. The end is seen only because this process
  // has closed its own writing end.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }

  child_outcome outcome;
  // `ending` stays empty for a normal exit with status 0. A child killed by signal 11 gives
  // "signal 11".
  if (WIFSIGNALED(status)) {
    outcome.ending = "signal " + std::to_string(WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.ending = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  // "1024\nhello" is split into a growth of 1024 and the output "hello". With no line break the
  // child ended before reporting, and a clean exit status is then not accepted as success.
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string::npos) {
    outcome.output = text;
    if (outcome.ending.empty()) outcome.ending = "no report";
  } else {
    outcome.peak_growth_kib = std::stol(text.substr(0, line_end));
    outcome.output = text.substr(line_end + 1);
  }
  return outcome;
}

// 65534 is the customary id of nobody on Linux, used when the system has no such entry.
unprivileged_user unprivileged() {
  if (const passwd* entry = ::getpwnam("nobody")) return {entry->pw_uid, entry->pw_gid};
  return {65534, 65534};
}

void become_unprivileged_owner_of(const std::filesystem::path& tree) {
  // A test run by an ordinary user is already without privileges, so nothing is changed or
  // checked.
  if (::geteuid() != 0) return;
  const unprivileged_user user = unprivileged();
  auto give = [&](const std::filesystem::path& path) {
    // lchown changes a link itself, not the file it points to, which may lie outside the tree.
    if (::lchown(path.c_str(), user.uid, user.gid) != 0)
      throw std::runtime_error("lchown " + path.string() + ": " + std::strerror(errno));
  };
  // Ownership is handed over while the process is still root, since an ordinary user can't give
  // files away. The iterator leaves out the top folder, so it gets its own call.
  give(tree);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) give(entry.path());
  // Groups first: once the user is changed, they could not be dropped.
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
    throw std::runtime_error(std::string("cannot become the unprivileged user: ") + std::strerror(errno));
  // Here success is the failure: if root can be regained, permission tests would prove nothing.
  if (::setuid(0) == 0) throw std::runtime_error("root could be taken back after becoming the unprivileged user");
  // A change of user makes the process undumpable, which would keep the
  // sanitizers' leak check from attaching to it.
  ::prctl(PR_SET_DUMPABLE, 1);
  // Owning the tree isn't enough if a folder above it bars other users. access() checks the real
  // user, which setuid changed along with the effective one.
  if (::access(tree.c_str(), R_OK | X_OK) != 0)
    throw unreachable_tree("the unprivileged user cannot reach " + tree.string() + ": " + std::strerror(errno));
}
#endif

}  // namespace testing_support
