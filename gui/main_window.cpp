#include "gui/main_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTranslator>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

namespace gui {

std::string choose_folder_with_dialog(QWidget& parent, const QString& title, const std::string& start_folder) {
  const QString chosen = QFileDialog::getExistingDirectory(&parent, title, QFile::decodeName(start_folder.c_str()));
  return chosen.isEmpty() ? std::string() : QFile::encodeName(chosen).toStdString();
}

void sleep_for_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void report_on_stderr(const std::string& description) {
  // One write, so the line stays whole even if something else writes too.
  const std::string line = "orvanta: " + description + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

main_window::main_window(window_services services_)
    : text1(*new QPlainTextEdit(&window)),
      bt1(*new QPushButton(bt1_text, &window)),
      bt2(*new QPushButton(bt2_text, &window)),
      services(std::move(services_)) {
  window.setWindowTitle(window_title);
  window.setFixedSize(600, 380);
  window.move(600, 200);

  text1.setGeometry(10, 10, 580, 330);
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
}

main_window::~main_window() { window.removeEventFilter(this); }

bool main_window::eventFilter(QObject* watched, QEvent* event) {
  // The plain QWidget accepts every close request, so seeing one means the
  // window is about to be hidden.
  if (watched == &window && event->type() == QEvent::Close) closed = true;
  return false;
}

void text_log::throw_if_closed() const {
  if (w_.closed) throw conversion::log_closed("the window was closed");
}

void text_log::insert(std::string_view text) {
  throw_if_closed();
  QTextCursor cursor = w_.text1.textCursor();
  // Text the user has selected stays; the new text goes where the cursor is.
  cursor.clearSelection();
  cursor.insertText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  w_.text1.setTextCursor(cursor);
}

void text_log::refresh() {
  throw_if_closed();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void text_log::scroll_to_end() {
  throw_if_closed();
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

// Qt slots must not throw: whatever ends an action is reported here. The
// running flag turns away the clicks that the run's refreshes take, so no
// action starts inside another.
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
    w.services.report(failure.what());
  } catch (...) {
    w.services.report("unknown failure");
  }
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
