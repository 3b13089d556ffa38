#include "gui/main_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTranslator>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "conversion/errors.h"

namespace gui {

std::string choose_folder_with_dialog(QWidget& parent, const QString& title, const std::string& start_folder) {
  // The core's paths are the file system's bytes on POSIX and UTF-8 on Windows,
  // where Qt's 8-bit names are in the ANSI code page.
#ifdef _WIN32
  const QString start = QString::fromStdString(start_folder);
#else
  const QString start = QFile::decodeName(start_folder.c_str());
#endif
  // Qt answers with '/' on every system; the log and the box show the folder as the system writes it.
  const QString chosen = QDir::toNativeSeparators(QFileDialog::getExistingDirectory(&parent, title, start));
  if (chosen.isEmpty()) return {};
#ifdef _WIN32
  return chosen.toStdString();
#else
  return QFile::encodeName(chosen).toStdString();
#endif
}

void sleep_for_seconds(double seconds) {
  // The system's sleep wakes a fraction of a millisecond late, and a run
  // pauses at every picture: the thread sleeps to just short of the end and
  // yields the rest, so that a pause lasts what it asks, not more.
  using clock = std::chrono::steady_clock;
  constexpr auto woken_late = std::chrono::microseconds(500);
  const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  if (end - clock::now() > woken_late) std::this_thread::sleep_until(end - woken_late);
  while (clock::now() < end) std::this_thread::yield();
}

void report_on_stderr(const std::string& description) {
  // One write, so the line stays whole even if something else writes too.
  const std::string line = "orvanta: " + description + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void show_failure_box(QWidget& parent, const failure_message& box) {
  QMessageBox message(QMessageBox::Critical, failure_title, box.what_failed, QMessageBox::Ok, &parent);
  message.setInformativeText(box.reason);
  message.exec();
}

void report_failure(QWidget& parent, const std::string& description, const failure_message& box) {
  report_on_stderr(description);
  if (parent.isVisible() && !box.what_failed.isEmpty()) show_failure_box(parent, box);
}

namespace {

QString from_utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The core's descriptions of a failed folder name the folder in double
// quotes, with the system's reason after it: `<opening>"<path>": <reason>`.
// A system's reason holds no double quote, so the path ends at the last
// `": ` even where the path itself holds one.
bool split_quoted(std::string_view description, std::string_view opening, QString& path, QString& reason) {
  if (!description.starts_with(opening)) return false;
  const std::string_view rest = description.substr(opening.size());
  const std::size_t end = rest.rfind("\": ");
  if (end == std::string_view::npos) return false;
  path = QDir::toNativeSeparators(from_utf8(rest.substr(0, end)));
  reason = from_utf8(rest.substr(end + 3));
  return true;
}

// `folder "<path>" loops back to "<ancestor>"`.
bool split_loop(std::string_view description, QString& path, QString& ancestor) {
  constexpr std::string_view opening = "folder \"", middle = "\" loops back to \"";
  if (!description.starts_with(opening) || !description.ends_with('"')) return false;
  const std::string_view rest = description.substr(opening.size(), description.size() - opening.size() - 1);
  const std::size_t split = rest.rfind(middle);
  if (split == std::string_view::npos) return false;
  path = QDir::toNativeSeparators(from_utf8(rest.substr(0, split)));
  ancestor = QDir::toNativeSeparators(from_utf8(rest.substr(split + middle.size())));
  return true;
}

}  // namespace

failure_message describe_failure(const std::exception& failure, const std::string& chosen_folder) {
  const std::string_view description = failure.what();
  const bool folder_failure = dynamic_cast<const conversion::folder_error*>(&failure) != nullptr;
  if (folder_failure && chosen_folder.empty()) return {};
  if (folder_failure) {
    QString path, reason;
    if (split_quoted(description, "cannot list folder \"", path, reason))
      return {QStringLiteral("无法读取文件夹 %1：").arg(path), reason};
    if (split_quoted(description, "cannot examine \"", path, reason))
      return {QStringLiteral("无法读取 %1：").arg(path), reason};
    if (split_quoted(description, "cannot test the name \"", path, reason))
      return {QStringLiteral("无法检查文件名 %1：").arg(path), reason};
    QString ancestor;
    if (split_loop(description, path, ancestor))
      return {QStringLiteral("无法读取文件夹 %1：").arg(path), QStringLiteral("它链接回上级文件夹 %1").arg(ancestor)};
  }
  // The rest is about output.pdf, which the run saves in the working directory.
  const QString output =
      QDir::toNativeSeparators(QDir::current().absoluteFilePath(QString::fromUtf8(conversion::output_file_name)));
  if (dynamic_cast<const conversion::output_error*>(&failure) != nullptr) {
    // `cannot <create, write or replace> <the file>: <reason>`; the file's
    // name holds no colon.
    const std::size_t colon = description.find(": ");
    return {QStringLiteral("无法保存 %1：").arg(output),
            from_utf8(colon == std::string_view::npos ? description : description.substr(colon + 2))};
  }
  return {QStringLiteral("无法生成 %1：").arg(output), from_utf8(description)};
}

QRect available_screen_area(const QPoint& point) {
  QScreen* screen = QGuiApplication::screenAt(point);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen == nullptr ? QRect() : screen->availableGeometry();
}

QMargins window_frame(const QWidget& window) {
  const QWindow* native = window.windowHandle();
  return native == nullptr ? QMargins() : native->frameMargins();
}

QIcon window_icon() { return QIcon::fromTheme(QStringLiteral("orvanta"), QIcon(QStringLiteral(":/orvanta.svg"))); }

QPoint position_on_screen(const QRect& wanted, const QRect& available) {
  if (available.isEmpty()) return wanted.topLeft();
  // Across and down alike: the far edge pulled back inside first, then the
  // near edge, so that a window too large for the area keeps its near edge.
  const auto place = [](int wanted_start, int length, int area_start, int area_length) {
    return std::max(std::min(wanted_start, area_start + area_length - length), area_start);
  };
  return {place(wanted.x(), wanted.width(), available.x(), available.width()),
          place(wanted.y(), wanted.height(), available.y(), available.height())};
}

namespace {

// The log area's layout: Qt's own, but for the change a run makes at every
// step, a line appended at the end of the log. For it Qt's layout asks for
// the whole visible area to be drawn again: it spares only a new block whose
// change ends in the last block, and the line end puts the end of this one
// in the block before. Nothing above the new line changed, so here only the
// blocks from the change on are drawn, and the scroll that follows moves the
// rest as pixels. A refresh then draws two lines instead of every visible
// one: 2.0 ms to 1.2-1.3 ms each, offscreen, 2.4-3.0 to 1.7-1.9 ms under Xvfb.
class appending_layout final : public QPlainTextDocumentLayout {
 public:
  using QPlainTextDocumentLayout::QPlainTextDocumentLayout;

 protected:
  void documentChanged(int from, int removed, int added) override {
    QTextDocument& log = *document();
    // Text that ends in a line end, inserted at the end: the last block is
    // the empty one after it.
    const bool line_appended = removed == 0 && added > 0 && from + added == log.characterCount() - 1 &&
                               log.lastBlock().length() == 1;
    if (!line_appended) return QPlainTextDocumentLayout::documentChanged(from, removed, added);
    {
      const QSignalBlocker quiet(this);
      QPlainTextDocumentLayout::documentChanged(from, removed, added);
    }
    emit documentSizeChanged(documentSize());
    for (QTextBlock block = log.findBlock(from); block.isValid(); block = block.next()) emit updateBlock(block);
  }
};

}  // namespace

main_window::main_window(window_services services_)
    : text1(*new QPlainTextEdit(&window)),
      bt1(*new QPushButton(bt1_text, &window)),
      bt2(*new QPushButton(bt2_text, &window)),
      services(std::move(services_)) {
  window.setWindowTitle(window_title);
  window.setWindowIcon(window_icon());
  window.setFixedSize(window_geometry.size());
  place_on_screen();

  text1.setGeometry(10, 10, 580, 330);
  text1.document()->setDocumentLayout(new appending_layout(text1.document()));
  QPalette palette = text1.palette();
  palette.setColor(QPalette::Base, QColor(QStringLiteral("#A9E024")));
  text1.setPalette(palette);
  QFont font(QStringLiteral("Microsoft YaHei"));
  font.setPointSize(12);
  text1.setFont(font);

  bt1.setGeometry(80, 340, 120, 30);
  bt2.setGeometry(400, 340, 120, 30);
  QObject::connect(&bt1, &QPushButton::clicked, this, [this] { open_file(*this); });
  QObject::connect(&bt2, &QPushButton::clicked, this, [this] { winmain(*this); });

  window.installEventFilter(this);
  bt1.installEventFilter(this);
  bt2.installEventFilter(this);
}

main_window::~main_window() {
  if (watched_native_ != nullptr) watched_native_->removeEventFilter(this);
  bt2.removeEventFilter(this);
  bt1.removeEventFilter(this);
  window.removeEventFilter(this);
}

namespace {

// What makes a button click: a press and release of the mouse, or of the
// space bar while the button has the focus.
bool is_button_input(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      return true;
    default:
      return false;
  }
}

}  // namespace

void main_window::place_on_screen() {
  // A window's pos() and move() are its frame's corner.
  const QRect wanted(placed_ ? window.pos() : window_geometry.topLeft(), window.size().grownBy(services.frame(window)));
  window.move(position_on_screen(wanted, services.screen_area(wanted.topLeft())));
  placed_ = true;
  placed_frame_ = services.frame(window);
}

void main_window::place_again_if_frame_changed() {
  if (services.frame(window) != placed_frame_) place_on_screen();
}

bool main_window::eventFilter(QObject* watched, QEvent* event) {
  // The plain QWidget accepts every close request, so seeing one means the
  // window is about to be hidden.
  if (watched == &window && event->type() == QEvent::Close) closed = true;
  if (watched == &window && event->type() == QEvent::Show && watched_native_ == nullptr &&
      window.windowHandle() != nullptr) {
    watched_native_ = window.windowHandle();
    watched_native_->installEventFilter(this);
  }
  const bool moved_or_shown = watched == &window && (event->type() == QEvent::Show || event->type() == QEvent::Move ||
                                                     event->type() == QEvent::Resize);
  if (moved_or_shown || (watched == watched_native_ && event->type() == QEvent::Expose)) place_again_if_frame_changed();
  // During an action a button never sees its press, so a release that comes
  // after the action, of a press made during it, finds the button up and
  // clicks nothing.
  if ((watched == &bt1 || watched == &bt2) && action_running && is_button_input(event->type())) return true;
  return false;
}

void text_log::throw_if_closed() const {
  if (w_.closed) throw conversion::log_closed("the window was closed");
}

text_log::~text_log() { end_edit(); }

void text_log::end_edit() {
  if (edit_.isNull()) return;
  edit_.endEditBlock();
  edit_ = QTextCursor();
  w_.text1.ensureCursorVisible();
}

void text_log::insert(std::string_view text) {
  throw_if_closed();
  if (edit_.isNull()) {
    edit_ = w_.text1.textCursor();
    // Text the user has selected stays; the new text goes where the cursor
    // is. The widget's cursor, now without a selection, stands where the
    // edit's does, so every insert moves it along behind the new text.
    edit_.clearSelection();
    w_.text1.setTextCursor(edit_);
    edit_.beginEditBlock();
  }
  edit_.insertText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void text_log::refresh() {
  throw_if_closed();
  end_edit();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void text_log::scroll_to_end() {
  throw_if_closed();
  end_edit();
  QScrollBar& bar = *w_.text1.verticalScrollBar();
  bar.setValue(bar.maximum());
}

namespace {

// Only a log that holds more than white space is cleared: blank lines the
// user left stay, and the next text goes in among them.
void clear_unless_blank(main_window& w) {
  if (!w.text1.toPlainText().trimmed().isEmpty()) w.text1.clear();
}

void open_file_steps(main_window& w) {
  clear_unless_blank(w);
  if (w.dirname.empty()) w.dirname = std::filesystem::current_path().string();
  w.dirname = w.services.choose_folder(w.window, chooser_title, w.dirname);
  text_log(w).insert(w.dirname);
}

void winmain_steps(main_window& w) {
  if (w.dirname.empty()) open_file_steps(w);
  clear_unless_blank(w);
  text_log log(w);
  w.services.run(w.dirname, log, w.services.pause);
}

// Qt slots must not throw: whatever ends an action is reported here. While
// the running flag is set the buttons take no input, so no action starts
// inside another. Input made after the run's last refresh (during the last
// picture and the save, or while the failure box is up) is still queued when
// the steps end; it is taken here, flag still set, so that it is turned away
// like the rest instead of starting the next action.
template <typename Steps>
void run_action(main_window& w, Steps steps) {
  if (w.action_running) return;
  struct running_flag {
    bool& running;
    explicit running_flag(bool& flag) : running(flag) { running = true; }
    ~running_flag() { running = false; }
  } running(w.action_running);
  try {
    steps(w);
  } catch (const std::exception& failure) {
    w.services.report(w.window, failure.what(), describe_failure(failure, w.dirname));
  } catch (...) {
    const std::runtime_error unknown("unknown failure");
    w.services.report(w.window, unknown.what(), describe_failure(unknown, w.dirname));
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace

void open_file(main_window& w) { run_action(w, open_file_steps); }

void winmain(main_window& w) { run_action(w, winmain_steps); }

bool load_qt_chinese(QTranslator& translator) {
  return translator.load(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China),
                         QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

}  // namespace gui
