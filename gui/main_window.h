// The program's one window: the log area text1, the buttons bt1 ("choose a
// folder", open_file) and bt2 ("make the PDF", winmain), and the chosen folder
// dirname, kept from click to click.
//
// main_window owns the Qt window, and the window owns its widgets. Everything
// the window needs from outside (the folder chooser, the conversion, the pause
// between log lines, where failures go, the size of the screen) arrives in
// window_services, so tests can put doubles in their place.
//
// Neither action lets an exception out (they are Qt slots): a failure that
// ends an action goes to services.report with its description and the box's
// wording of it, and the window stays usable. A click on either button made while an action is under
// way does nothing, whenever it arrives: the run's refreshes take clicks, and
// the buttons turn away their mouse and key input while an action runs; the
// action's end takes whatever input is still queued (clicks made during the
// last picture and the save) before it lets the buttons listen again. A close
// request taken during a run hides the window at once, and the log area then
// throws conversion::log_closed at the run's next use of it, which ends the
// run.
#pragma once

#include <QIcon>
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTextCursor>
#include <QWidget>
#include <exception>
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
inline const QString failure_title = QStringLiteral("错误");
// Where the window goes when it fits there, and its fixed size.
inline const QRect window_geometry(600, 200, 600, 380);

// Asks for a folder, modal over `parent`, starting in `start_folder`. Gives the
// chosen folder's path, or "" when the user cancels. Paths are file system
// bytes.
using folder_chooser = std::function<std::string(
    QWidget& parent, const QString& title, const std::string& start_folder)>;
using conversion_run = std::function<void(
    const std::string& src_folder, conversion::log_area& text1, const conversion::pause_function& pause)>;
// A failure as the box tells it, in Chinese: what failed, with the full path
// of the file or folder, and beneath it the system's reason as it came. No
// box at all when what_failed is empty.
struct failure_message {
  QString what_failed;
  QString reason;
};
using failure_report =
    std::function<void(QWidget& parent, const std::string& description, const failure_message& box)>;
// The available area (without panels and docks) of the screen that holds
// `point`, in the window's coordinates.
using screen_area_source = std::function<QRect(const QPoint& point)>;
// The frame the window manager has put around the window, as far as it is
// known yet: none before the window is on the screen.
using frame_source = std::function<QMargins(const QWidget& window)>;

// The platform's folder dialog (Qt's own where the platform has none).
std::string choose_folder_with_dialog(QWidget& parent, const QString& title, const std::string& start_folder);
// Blocks the thread, window included, for the given seconds.
void sleep_for_seconds(double seconds);
// Writes "orvanta: <description>" as one line on standard error.
void report_on_stderr(const std::string& description);
// Shows the message in a modal message box titled failure_title over
// `parent`, until the person closes it.
void show_failure_box(QWidget& parent, const failure_message& box);
// Both: the line on standard error for whoever started the program from a
// terminal, and the box for a person at the desktop, unless the message is
// empty or the window is already closed (a box then would be over nothing
// and keep the program alive).
void report_failure(QWidget& parent, const std::string& description, const failure_message& box);
// Words a failure that ended an action for the box, from its type and its
// description: a folder that cannot be listed or loops back, output.pdf
// (named by its full path in the working directory) that cannot be saved,
// or anything else. Empty, so no box, for the failed listing of the empty
// path that `chosen_folder` is after a cancelled chooser: the person knows.
failure_message describe_failure(const std::exception& failure, const std::string& chosen_folder);
// The platform's screens: the one at `point`, or the primary screen when no
// screen holds it. An empty rectangle when there is no screen at all.
QRect available_screen_area(const QPoint& point);
// The frame of the window's native window, as the platform reports it.
QMargins window_frame(const QWidget& window);
// The installed icon theme's "orvanta", or the copy built into the program
// where no theme has it (Windows, a build that is not installed).
QIcon window_icon();

// Where a window (its frame, where it has one) of wanted.size() goes: at
// wanted.topLeft() if it fits inside `available` there, otherwise moved just
// enough, across and down, to lie whole inside it. A window larger than the
// area keeps its top left corner (title bar and left edge) on the screen. An
// empty area moves nothing.
QPoint position_on_screen(const QRect& wanted, const QRect& available);

struct window_services {
  folder_chooser choose_folder = choose_folder_with_dialog;
  conversion_run run = conversion::main;
  conversion::pause_function pause = sleep_for_seconds;
  failure_report report = report_failure;
  screen_area_source screen_area = available_screen_area;
  frame_source frame = window_frame;
};

// A QObject only so that it can watch the window for its close event and the
// buttons for input during an action.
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

 private:
  // Moves the window, with its frame, as little as keeps it whole on its
  // screen: from window_geometry's corner the first time, from where it
  // stands afterwards.
  void place_on_screen();
  // The window manager adds its frame after the window is shown, and may
  // change it later: at each expose, move or resize of the window, a frame
  // other than the one it was last placed with places it again.
  void place_again_if_frame_changed();
  bool placed_ = false;
  QMargins placed_frame_;
  QObject* watched_native_ = nullptr;  // the native window, once it is watched
};

// The action of bt1: clears a non-blank log, asks for a folder starting in
// dirname (or the working directory) and shows the choice in the log.
void open_file(main_window& w);
// The action of bt2: asks for a folder first if none is chosen, clears a
// non-blank log and converts dirname.
void winmain(main_window& w);

// The log area as the conversion writes to it. Every operation throws
// conversion::log_closed("the window was closed") once the window is closed.
//
// The text widget lays out a whole line again each time text is added to it,
// and error lines have no line end: a folder of thousands of files that are no
// pictures makes one line of hundreds of thousands of characters. So the
// inserts between two refreshes go into the document as one edit, which the
// widget lays out once, when the edit ends: at the next refresh or scroll, or
// when this log area goes away. The text is in the document at once, and
// the widget's cursor moves along with it; only the layout and the view wait,
// and nothing can be seen or clicked before the next refresh anyway.
class text_log final : public conversion::log_area {
 public:
  explicit text_log(main_window& w) : w_(w) {}
  ~text_log() override;
  text_log(const text_log&) = delete;
  text_log& operator=(const text_log&) = delete;
  // Inserts UTF-8 (invalid bytes show as U+FFFD) at the insertion cursor,
  // without deleting a selection, and leaves the cursor behind the text.
  void insert(std::string_view text) override;
  // Processes every pending event: repaints, clicks, a close request.
  void refresh() override;
  // Scrolls to the end of the text, wherever the cursor stands.
  void scroll_to_end() override;

 private:
  void throw_if_closed() const;
  // Ends the open edit: the widget lays out the new text and the view
  // follows the cursor.
  void end_edit();
  main_window& w_;
  QTextCursor edit_;  // null while no edit is open
};

// Loads Qt's own Simplified Chinese strings (the folder dialog's buttons and
// labels) into `translator`; false when they are not installed.
bool load_qt_chinese(QTranslator& translator);

}  // namespace gui
