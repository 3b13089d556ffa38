// The program's one window: the log area text1, the buttons bt1 ("choose a
// folder", open_file) and bt2 ("make the PDF", winmain), and the chosen folder
// dirname, kept from click to click.
//
// main_window owns the Qt window, and the window owns its widgets. Everything
// the window needs from outside (the folder chooser, the conversion, the pause
// between log lines, where failures go) arrives in window_services, so tests
// can put doubles in their place.
//
// Neither action lets an exception out (they are Qt slots): a failure that
// ends an action goes to services.report with its description, and the
// window stays usable. While an action is under way, the run's refreshes
// still take clicks; they are ignored, so actions never nest. A close request
// taken during a run hides the window at once, and the log area then throws
// conversion::log_closed at the run's next use of it, which ends the run.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

#include "conversion/log_area.h"
#include "conversion/run.h"

class QEvent;
class QPlainTextEdit;
class QPushButton;
class QTranslator;

namespace gui {

inline const QString window_title = QStringLiteral("OrvantaV1.0");
inline const QString bt1_text = QStringLiteral("打开图片文件夹");
inline const QString bt2_text = QStringLiteral("生成PDF文件");
inline const QString chooser_title = QStringLiteral("打开图片文件夹");

// Asks for a folder, modal over `parent`, starting in `start_folder`. Gives the
// chosen folder's path, or "" when the user cancels. Paths are file system
// bytes.
using folder_chooser = std::function<std::string(
    QWidget& parent, const QString& title, const std::string& start_folder)>;
using conversion_run = std::function<void(
    const std::string& src_folder, conversion::log_area& text1, const conversion::pause_function& pause)>;
using failure_report = std::function<void(const std::string& description)>;

// The platform's folder dialog (Qt's own where the platform has none).
std::string choose_folder_with_dialog(QWidget& parent, const QString& title, const std::string& start_folder);
// Blocks the thread, window included, for the given seconds.
void sleep_for_seconds(double seconds);
// Writes "orvanta: <description>" as one line on standard error.
void report_on_stderr(const std::string& description);

struct window_services {
  folder_chooser choose_folder = choose_folder_with_dialog;
  conversion_run run = conversion::main;
  conversion::pause_function pause = sleep_for_seconds;
  failure_report report = report_on_stderr;
};

// A QObject only so that it can watch the window for its close event.
class main_window : public QObject {
 public:
  explicit main_window(window_services services = {});
  ~main_window() override;
  main_window(const main_window&) = delete;
  main_window& operator=(const main_window&) = delete;

  QWidget window;
  QPlainTextEdit& text1;  // the widgets belong to window
  QPushButton& bt1;
  QPushButton& bt2;
  std::string dirname;  // empty: no folder chosen
  window_services services;
  bool action_running = false;
  bool closed = false;  // the window has been closed; nothing may touch text1

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The action of bt1: clears a non-blank log, asks for a folder starting in
// dirname (or the working directory) and shows the choice in the log.
void open_file(main_window& w);
// The action of bt2: asks for a folder first if none is chosen, clears a
// non-blank log and converts dirname.
void winmain(main_window& w);

// The log area as the conversion writes to it. Every operation throws
// conversion::log_closed("the window was closed") once the window is closed.
class text_log final : public conversion::log_area {
 public:
  explicit text_log(main_window& w) : w_(w) {}
  // Inserts UTF-8 (invalid bytes show as U+FFFD) at the insertion cursor,
  // without deleting a selection, and leaves the cursor behind the text.
  void insert(std::string_view text) override;
  // Processes every pending event: repaints, clicks, a close request.
  void refresh() override;
  // Scrolls to the end of the text, wherever the cursor stands.
  void scroll_to_end() override;

 private:
  void throw_if_closed() const;
  main_window& w_;
};

// Loads Qt's own Simplified Chinese strings (the folder dialog's buttons and
// labels) into `translator`; false when they are not installed.
bool load_qt_chinese(QTranslator& translator);

}  // namespace gui
