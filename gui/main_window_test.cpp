// The window driven through its real widgets, with the folder chooser, the
// pause, the failure report and the screen's size replaced by doubles, and
// the conversion either a scripted double or the real core.
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QExposeEvent>
#include <QFile>
#include <QIcon>
#include <QMoveEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTranslator>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "conversion/errors.h"
#include "gui/main_window.h"
#include "testing/jpeg_testing.h"
#include "testing/test_support.h"

namespace {

struct chooser_call {
  QWidget* parent;
  QString title;
  std::string start_folder;
};

// Stands in for everything the window gets from outside and records what the
// window asked of it.
struct doubles {
  std::deque<std::string> choices;  // what the chooser answers, in turn; "" is a cancel
  std::vector<chooser_call> chooser_calls;
  std::vector<std::string> run_folders;
  std::vector<QString> log_at_run_start;
  std::function<void(conversion::log_area&)> run_body = [](conversion::log_area&) {};
  std::vector<std::string> reports;
  std::vector<gui::failure_message> boxes;  // the box's wording of each report
  std::vector<QPoint> screen_questions;
  // A stand-in for the frame the window manager has added so far; unset,
  // the platform's own.
  std::optional<QMargins> frame;
  QRect screen = QRect(0, 0, 1920, 1080);  // the available area the window is given
  gui::main_window* window = nullptr;

  gui::window_services services() {
    gui::window_services s;
    s.choose_folder = [this](QWidget& parent, const QString& title, const std::string& start) {
      chooser_calls.push_back({&parent, title, start});
      if (choices.empty()) throw std::logic_error("the test gave the chooser no answer");
      std::string choice = choices.front();
      choices.pop_front();
      return choice;
    };
    s.run = [this](const std::string& folder, conversion::log_area& log, const conversion::pause_function&) {
      run_folders.push_back(folder);
      log_at_run_start.push_back(window->text1.toPlainText());
      run_body(log);
    };
    s.pause = [](double) {};
    s.report = [this](QWidget&, const std::string& description, const gui::failure_message& box) {
      reports.push_back(description);
      boxes.push_back(box);
    };
    s.screen_area = [this](const QPoint& point) {
      screen_questions.push_back(point);
      return screen;
    };
    s.frame = [this](const QWidget& shown) { return frame ? *frame : gui::window_frame(shown); };
    return s;
  }
};

// The same services, but the conversion is the real one.
gui::window_services with_real_run(gui::window_services s) {
  s.run = conversion::main;
  return s;
}

struct string_log final : conversion::log_area {
  std::string text;
  void insert(std::string_view piece) override { text += piece; }
  void refresh() override {}
  void scroll_to_end() override {}
};

// What the core itself says when it fails on `folder`: the window must pass
// exactly that on.
std::string core_failure(const std::string& folder) {
  string_log log;
  try {
    conversion::main(folder, log, [](double) {});
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "(no failure)";
}

// A fresh, empty working directory for one test.
class temporary_working_directory {
 public:
  temporary_working_directory() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path().toStdString());
  }
  ~temporary_working_directory() { std::filesystem::current_path(previous_); }
  std::filesystem::path path() const { return std::filesystem::current_path(); }

 private:
  QTemporaryDir dir_;
  std::filesystem::path previous_;
};

// A click as the user makes it: queued, so that it is taken by whoever
// processes events next.
void post_click(QWidget& button) {
  const QPointF centre = QRectF(button.rect()).center();
  const QPointF global = button.mapToGlobal(centre);
  QCoreApplication::postEvent(&button, new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                                       Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(&button, new QMouseEvent(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                                                       Qt::NoButton, Qt::NoModifier));
}

// A click on bt1 and then one on bt2, each taken before the next is made.
void click_bt1_then_bt2(gui::main_window& w) {
  post_click(w.bt1);
  QCoreApplication::processEvents();
  post_click(w.bt2);
  QCoreApplication::processEvents();
}

// A press or a release alone, queued like a click.
void post_mouse(QWidget& button, QEvent::Type type) {
  const QPointF centre = QRectF(button.rect()).center();
  const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
  QCoreApplication::postEvent(
      &button, new QMouseEvent(type, centre, button.mapToGlobal(centre), Qt::LeftButton, held, Qt::NoModifier));
}

// What a person saw of each modal message box that came up. Each is closed
// with its OK button as soon as it is up, so that a test goes on rather than
// waiting for a click that never comes.
struct shown_box {
  QString title;
  QString text;
  QString informative_text;
  QMessageBox::Icon icon;
  QWidget* parent;
};
class box_closer {
 public:
  box_closer() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // Only a modal widget is the active modal widget.
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      boxes.push_back({box->windowTitle(), box->text(), box->informativeText(), box->icon(), box->parentWidget()});
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start();
  }
  std::vector<shown_box> boxes;

 private:
  QTimer timer_;
};

// A close request as the window system sends it when the user closes the window.
void post_close(gui::main_window& w) { QCoreApplication::postEvent(w.window.windowHandle(), new QCloseEvent); }

void set_log(gui::main_window& w, const QString& text, int cursor_position) {
  w.text1.setPlainText(text);
  QTextCursor cursor = w.text1.textCursor();
  cursor.setPosition(cursor_position);
  w.text1.setTextCursor(cursor);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Everything written to standard error while `action` runs.
std::string stderr_during(const std::function<void()>& action) {
  QTemporaryDir dir;
  const std::string captured_path = dir.filePath("stderr").toStdString();
  std::fflush(stderr);
  const int saved = dup(fileno(stderr));
  FILE* capture = std::fopen(captured_path.c_str(), "w");
  if (capture == nullptr) throw std::runtime_error("cannot capture standard error");
  dup2(fileno(capture), fileno(stderr));
  action();
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);
  std::fclose(capture);
  std::string written = read_all(captured_path);
#ifdef _WIN32
  // Standard error is a text stream there: each line ends in CR LF.
  for (std::size_t at = 0; (at = written.find("\r\n", at)) != std::string::npos;) written.erase(at, 1);
#endif
  return written;
}

void write_image(const std::filesystem::path& path, int width, int height, const char* format) {
  // Qt for Windows is built without its JPEG plugin: JPEGs come from the tests' own maker.
  if (std::string(format) == "JPEG") return testing_support::write_file(path, testing_support::make_jpeg(width, height));
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(200, 40, 40));
  if (!image.save(QString::fromStdString(path.string()), format)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

class main_window_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The program ends when its window closes; here many windows come and go
    // within one process, and a closed one must not end the test run.
    QGuiApplication::setQuitOnLastWindowClosed(false);
  }

  void window_has_its_title_fixed_size_and_position() {
    doubles d;
    gui::main_window w(d.services());
    d.window = &w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCOMPARE(w.window.windowTitle(), QStringLiteral("OrvantaV1.0"));
    QCOMPARE(w.window.minimumSize(), QSize(600, 380));
    QCOMPARE(w.window.maximumSize(), QSize(600, 380));
    QCOMPARE(w.window.size(), QSize(600, 380));
    QCOMPARE(w.window.pos(), QPoint(600, 200));
    w.window.resize(800, 500);
    QCOMPARE(w.window.size(), QSize(600, 380));
  }

  // Available areas as screens give them, in the window's coordinates: a
  // 1920x1080 screen under a scale factor of 2 is 960x540.
  void the_window_moves_only_as_far_as_the_screen_needs_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("position");
    QTest::newRow("1920x1080") << QRect(0, 0, 1920, 1080) << QPoint(600, 200);
    QTest::newRow("exactly 1200x580") << QRect(0, 0, 1200, 580) << QPoint(600, 200);
    QTest::newRow("1920x1080 at scale 2") << QRect(0, 0, 960, 540) << QPoint(360, 160);
    QTest::newRow("too narrow only") << QRect(0, 0, 1024, 768) << QPoint(424, 200);
    QTest::newRow("too low only") << QRect(0, 0, 1920, 500) << QPoint(600, 120);
    QTest::newRow("a panel on top and at the left") << QRect(64, 32, 896, 508) << QPoint(360, 160);
    QTest::newRow("screen right of the position") << QRect(1920, 0, 1280, 1024) << QPoint(1920, 200);
    QTest::newRow("screen below the position") << QRect(0, 1080, 1920, 1080) << QPoint(600, 1080);
    QTest::newRow("lower than the window") << QRect(0, 0, 640, 360) << QPoint(40, 0);
    QTest::newRow("smaller, offset") << QRect(100, 50, 500, 300) << QPoint(100, 50);
    QTest::newRow("no screen") << QRect() << QPoint(600, 200);
  }
  void the_window_moves_only_as_far_as_the_screen_needs() {
    QFETCH(QRect, available);
    QFETCH(QPoint, position);
    QCOMPARE(gui::position_on_screen(QRect(600, 200, 600, 380), available), position);

    // The window itself, whose frame (where the platform draws one) must fit
    // too: it stays at 600, 200 if it fits there, and otherwise is moved only
    // until its frame meets the edge of the area.
    doubles d;
    d.screen = available;
    gui::main_window w(d.services());
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCOMPARE(w.window.size(), QSize(600, 380));
    const QRect frame = w.window.frameGeometry();
    if (available.isEmpty()) {
      QCOMPARE(frame.topLeft(), QPoint(600, 200));
      return;
    }
    if (frame.width() <= available.width()) {
      QVERIFY2(frame.left() >= available.left() && frame.right() <= available.right(), "off the screen across");
      QVERIFY2(frame.left() == 600 || frame.right() == available.right() || frame.left() == available.left(),
               "moved further across than needed");
    } else {
      QCOMPARE(frame.left(), available.left());
    }
    if (frame.height() <= available.height()) {
      QVERIFY2(frame.top() >= available.top() && frame.bottom() <= available.bottom(), "off the screen down");
      QVERIFY2(frame.top() == 200 || frame.bottom() == available.bottom() || frame.top() == available.top(),
               "moved further down than needed");
    } else {
      QCOMPARE(frame.top(), available.top());
    }
    // The first placement asks about the screen at the wanted corner.
    QCOMPARE(d.screen_questions.front(), QPoint(600, 200));
  }

  void widgets_sit_where_the_layout_puts_them_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::newRow("text1") << "text1" << QRect(10, 10, 580, 330) << "";
    QTest::newRow("bt1") << "bt1" << QRect(80, 340, 120, 30) << QStringLiteral("打开图片文件夹");
    QTest::newRow("bt2") << "bt2" << QRect(400, 340, 120, 30) << QStringLiteral("生成PDF文件");
  }
  void widgets_sit_where_the_layout_puts_them() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    doubles d;
    gui::main_window w(d.services());
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QWidget* widget = name == "text1" ? static_cast<QWidget*>(&w.text1) : name == "bt1" ? &w.bt1 : &w.bt2;
    QCOMPARE(widget->parentWidget(), &w.window);
    QCOMPARE(widget->geometry(), geometry);
    if (name == "text1") {
      QCOMPARE(w.text1.toPlainText(), text);
    } else {
      QCOMPARE(static_cast<QPushButton*>(widget)->text(), text);
    }
  }

  void widgets_are_created_in_order() {
    doubles d;
    gui::main_window w(d.services());
    const QList<QWidget*> children = w.window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(children, (QList<QWidget*>{&w.text1, &w.bt1, &w.bt2}));
  }

  void log_area_is_editable_green_and_in_its_font() {
    doubles d;
    gui::main_window w(d.services());
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QVERIFY(!w.text1.isReadOnly());
    QCOMPARE(w.text1.font().family(), QStringLiteral("Microsoft YaHei"));
    QCOMPARE(w.text1.font().pointSize(), 12);
    // What is painted, not only what is asked for: the empty middle of the area.
    const QImage shown = w.text1.grab().toImage();
    QCOMPARE(QColor(shown.pixel(290, 165)), QColor(QStringLiteral("#A9E024")));

    QTest::keyClicks(&w.text1, "typed");
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("typed"));
  }

  void first_generate_click_chooses_in_the_working_directory_then_runs() {
    temporary_working_directory cwd;
    doubles d;
    d.choices = {"/pictures/holiday"};
    gui::main_window w(d.services());
    d.window = &w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    QTest::mouseClick(&w.bt2, Qt::LeftButton);

    QCOMPARE(d.chooser_calls.size(), size_t(1));
    QCOMPARE(d.chooser_calls[0].start_folder, cwd.path().string());
    QCOMPARE(d.chooser_calls[0].title, QStringLiteral("打开图片文件夹"));
    QCOMPARE(d.chooser_calls[0].parent, &w.window);
    QCOMPARE(w.dirname, std::string("/pictures/holiday"));
    // The path was shown, then cleared before the run began.
    QCOMPARE(d.run_folders, std::vector<std::string>{"/pictures/holiday"});
    QCOMPARE(d.log_at_run_start, std::vector<QString>{""});
    QVERIFY(d.reports.empty());

    // The folder stays chosen: the next click converts it again without asking.
    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCOMPARE(d.chooser_calls.size(), size_t(1));
    QCOMPARE(d.run_folders.size(), size_t(2));
  }

  void chooser_starts_in_the_last_choice_and_a_cancel_forgets_it() {
    temporary_working_directory cwd;
    doubles d;
    d.choices = {"/pictures/holiday", "", "/pictures/work"};
    gui::main_window w(d.services());
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    QTest::mouseClick(&w.bt1, Qt::LeftButton);
    QCOMPARE(w.dirname, std::string("/pictures/holiday"));
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("/pictures/holiday"));

    QTest::mouseClick(&w.bt1, Qt::LeftButton);
    QCOMPARE(d.chooser_calls[1].start_folder, std::string("/pictures/holiday"));
    QCOMPARE(w.dirname, std::string());
    QCOMPARE(w.text1.toPlainText(), QString());

    QTest::mouseClick(&w.bt1, Qt::LeftButton);
    QCOMPARE(d.chooser_calls[2].start_folder, cwd.path().string());
    QCOMPARE(w.dirname, std::string("/pictures/work"));
    QVERIFY(d.reports.empty());
  }

  void a_click_clears_only_a_non_blank_log_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("cursor_after");
    QTest::newRow("empty") << "" << 0 << "/p" << 2;
    QTest::newRow("typed text") << "typed here" << 3 << "/p" << 2;
    QTest::newRow("text inside white space") << "\n  x  \n" << 0 << "/p" << 2;
    QTest::newRow("a run's messages") << QStringLiteral("图片大小:(4, 3)------>/p/a.jpg\nPDF生成完毕，请打开output.PDF查看！") << 5
                                       << "/p" << 2;
    QTest::newRow("blank lines, cursor between") << "\n\n\n" << 2 << "\n\n/p\n" << 4;
    QTest::newRow("spaces and tabs, cursor at end") << " \t " << 3 << " \t /p" << 5;
    QTest::newRow("blank, cursor at start") << "  \n" << 0 << "/p  \n" << 2;
  }
  void a_click_clears_only_a_non_blank_log() {
    QFETCH(QString, before);
    QFETCH(int, cursor);
    QFETCH(QString, after);
    QFETCH(int, cursor_after);
    doubles d;
    d.choices = {"/p"};
    gui::main_window w(d.services());
    d.window = &w;
    set_log(w, before, cursor);

    QTest::mouseClick(&w.bt1, Qt::LeftButton);
    QCOMPARE(w.text1.toPlainText(), after);
    QCOMPARE(w.text1.textCursor().position(), cursor_after);

    // The generate click applies the same rule before its run.
    set_log(w, before, cursor);
    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCOMPARE(d.log_at_run_start, std::vector<QString>{before.trimmed().isEmpty() ? before : QString()});
  }

  void log_insert_goes_to_the_cursor_and_keeps_a_selection() {
    doubles d;
    gui::main_window w(d.services());
    set_log(w, "first line\nlast line", 6);
    QTextCursor selection = w.text1.textCursor();
    selection.setPosition(0, QTextCursor::KeepAnchor);  // "first " selected, cursor at its start
    w.text1.setTextCursor(selection);

    gui::text_log log(w);
    log.insert("AB");
    log.insert("\xe5\x9b\xbe\n");  // 图 and a line end, as UTF-8
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("AB图\nfirst line\nlast line"));
    QCOMPARE(w.text1.textCursor().position(), 4);
  }

  void log_shows_invalid_utf8_as_replacement_characters() {
    doubles d;
    gui::main_window w(d.services());
    gui::text_log log(w);
    log.insert("/p/\xff\xfe.jpg\n");
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("/p/\uFFFD\uFFFD.jpg\n"));
  }

  void log_scrolls_to_the_end_not_to_the_cursor() {
    doubles d;
    gui::main_window w(d.services());
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    gui::text_log log(w);
    for (int line = 0; line < 200; ++line) log.insert("a line of the log\n");
    set_log(w, w.text1.toPlainText(), 0);  // the user put the cursor back at the top
    QScrollBar& bar = *w.text1.verticalScrollBar();
    QCOMPARE(bar.value(), 0);
    QVERIFY(bar.maximum() > 0);

    log.scroll_to_end();
    QCOMPARE(bar.value(), bar.maximum());
    // The end of the text is in view: the last line's bottom is inside the area.
    const QRect last_line = w.text1.cursorRect(QTextCursor(w.text1.document()->lastBlock()));
    QVERIFY2(w.text1.viewport()->rect().contains(last_line), "the last line is out of view");
    QCOMPARE(w.text1.textCursor().position(), 0);
  }

  // At each step of a run only the new line is drawn, and the scroll moves
  // the rest as pixels: what the window then shows must be what drawing it
  // afresh shows, through error lines (no line end), a selection the user
  // made, and a log cleared and written again.
  void the_log_shows_what_drawing_it_afresh_shows_data() {
    QTest::addColumn<int>("error_every");
    QTest::addColumn<bool>("select_first_line");
    QTest::addColumn<bool>("clear_halfway");
    QTest::newRow("size lines only") << 0 << false << false;
    QTest::newRow("error lines between") << 5 << false << false;
    QTest::newRow("a selection above") << 0 << true << false;
    QTest::newRow("cleared and written again") << 3 << false << true;
  }
  void the_log_shows_what_drawing_it_afresh_shows() {
    QFETCH(int, error_every);
    QFETCH(bool, select_first_line);
    QFETCH(bool, clear_halfway);
    doubles d;
    gui::main_window w(d.services());
    w.text1.setCursorWidth(0);  // a blinking cursor would differ between the two pictures
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    if (select_first_line) {
      set_log(w, QStringLiteral("the folder chosen\n"), 0);
      QTextCursor selection = w.text1.textCursor();
      selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
      w.text1.setTextCursor(selection);
    }
    for (int step = 1; step <= 40; ++step) {
      if (clear_halfway && step == 20) w.text1.clear();
      gui::text_log log(w);
      if (error_every > 0 && step % error_every == 0)
        log.insert("error:PNG decoding failed: damaged image data/photos/" + std::to_string(step) + ".png");
      log.insert("\xe5\x9b\xbe\xe7\x89\x87\xe5\xa4\xa7\xe5\xb0\x8f:(1600, 1200)------>/photos/a folder with a long name/" +
                 std::to_string(step) + ".jpg\n");
      log.refresh();
      log.scroll_to_end();
    }
    QCoreApplication::processEvents();
    const QImage shown = w.window.screen()->grabWindow(w.window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage fresh = w.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.size(), fresh.size());
    QVERIFY2(shown == fresh, "the window shows something else than the log it holds");
  }

  void log_refresh_processes_pending_events() {
    doubles d;
    gui::main_window w(d.services());
    bool delivered = false;
    QMetaObject::invokeMethod(&w, [&delivered] { delivered = true; }, Qt::QueuedConnection);
    gui::text_log(w).refresh();
    QVERIFY(delivered);
  }

  // The window's pause ends its sleep early and yields the rest of it: it
  // must still never end before its time.
  void the_pause_lasts_at_least_what_it_asks_data() {
    QTest::addColumn<double>("seconds");
    QTest::newRow("shorter than the early wake") << 0.0002;
    QTest::newRow("a run's pause") << 0.1;
  }
  void the_pause_lasts_at_least_what_it_asks() {
    QFETCH(double, seconds);
    const auto start = std::chrono::steady_clock::now();
    gui::sleep_for_seconds(seconds);
    const std::chrono::duration<double> slept = std::chrono::steady_clock::now() - start;
    QVERIFY2(slept.count() >= seconds, std::to_string(slept.count()).c_str());
  }

  void a_failure_is_reported_and_the_window_stays_usable_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("description");
    QTest::newRow("folder") << "folder" << R"(cannot list folder "/pictures": Permission denied)";
    QTest::newRow("output") << "output" << "cannot write output.pdf: Read-only file system";
    QTest::newRow("any other") << "other" << "out of memory";
  }
  void a_failure_is_reported_and_the_window_stays_usable() {
    QFETCH(QString, kind);
    QFETCH(QString, description);
    doubles d;
    d.choices = {"/pictures"};
    gui::main_window w(d.services());
    d.window = &w;
    d.run_body = [&](conversion::log_area& log) {
      log.insert("written before\n");
      if (d.run_folders.size() > 1) return;
      const std::string text = description.toStdString();
      if (kind == "folder") throw conversion::folder_error(text);
      if (kind == "output") throw conversion::output_error(text);
      throw std::runtime_error(text);
    };

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCOMPARE(d.reports, std::vector<std::string>{description.toStdString()});
    QCOMPARE(w.dirname, std::string("/pictures"));
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("written before\n"));

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCOMPARE(d.run_folders.size(), size_t(2));
    QCOMPARE(d.reports.size(), size_t(1));
  }

  // The program's own report: the line on standard error as always, and a box
  // over the window for a person who started it from a desktop menu; none
  // once the window is closed, where it would stand alone and keep the
  // program alive.
  void a_failure_goes_to_standard_error_and_into_a_box_over_the_window_data() {
    QTest::addColumn<bool>("close_during_run");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("boxed");
    QTest::newRow("open window") << false << R"(cannot list folder "/pictures": Permission denied)" << true;
    QTest::newRow("closed during the run") << true << "the window was closed" << false;
  }
  void a_failure_goes_to_standard_error_and_into_a_box_over_the_window() {
    QFETCH(bool, close_during_run);
    QFETCH(QString, description);
    QFETCH(bool, boxed);
    doubles d;
    d.choices = {"/pictures"};
    gui::window_services services = d.services();
    services.report = gui::report_failure;
    gui::main_window* window = nullptr;
    services.run = [&](const std::string&, conversion::log_area& log, const conversion::pause_function&) {
      log.insert("written before\n");
      if (close_during_run) {
        post_close(*window);
        log.refresh();
        log.insert("after the close\n");  // ends the run: the window is gone
      }
      throw conversion::folder_error(description.toStdString());
    };
    gui::main_window w(services);
    window = &w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    box_closer closer;
    const std::string written = stderr_during([&] { QTest::mouseClick(&w.bt2, Qt::LeftButton); });
    QCOMPARE(written, "orvanta: " + description.toStdString() + "\n");
    QCOMPARE(closer.boxes.size(), size_t(boxed ? 1 : 0));
    if (!boxed) return;
    QCOMPARE(closer.boxes[0].title, QStringLiteral("错误"));
    QCOMPARE(closer.boxes[0].text, QDir::toNativeSeparators(QStringLiteral("无法读取文件夹 /pictures：")));
    QCOMPARE(closer.boxes[0].informative_text, QStringLiteral("Permission denied"));
    QCOMPARE(closer.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(closer.boxes[0].parent, &w.window);
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("written before\n"));

    // Once the box is closed the window works as before: the next click runs again.
    d.choices = {"/other"};
    stderr_during([&] { QTest::mouseClick(&w.bt1, Qt::LeftButton); });
    QCOMPARE(w.dirname, std::string("/other"));
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("/other"));
  }

  void a_cancel_from_generate_runs_on_the_empty_path_and_reports_its_failure() {
    temporary_working_directory cwd;
    doubles d;
    d.choices = {""};
    gui::main_window w(with_real_run(d.services()));
    set_log(w, "typed", 5);

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCOMPARE(d.reports, std::vector<std::string>{core_failure("")});
    QCOMPARE(w.text1.toPlainText(), QString());
    QCOMPARE(w.dirname, std::string());
    QVERIFY(!std::filesystem::exists(cwd.path() / "output.pdf"));
  }

  // A cancelled chooser is no failure to a person: the run on the empty path
  // still fails and says so on standard error, but no box comes up, whether
  // the chooser was opened by generate itself or by the choose button before.
  void a_cancelled_chooser_brings_no_box_data() {
    QTest::addColumn<bool>("choose_first");
    QTest::newRow("cancelled from generate") << false;
    QTest::newRow("cancelled from choose, then generate") << true;
  }
  void a_cancelled_chooser_brings_no_box() {
    QFETCH(bool, choose_first);
    temporary_working_directory cwd;
    doubles d;
    d.choices = {"", ""};
    gui::window_services services = with_real_run(d.services());
    services.report = gui::report_failure;
    gui::main_window w(services);
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    box_closer closer;
    const std::string written = stderr_during([&] {
      if (choose_first) QTest::mouseClick(&w.bt1, Qt::LeftButton);
      QTest::mouseClick(&w.bt2, Qt::LeftButton);
    });
    QCOMPARE(written, "orvanta: " + core_failure("") + "\n");
    const std::string listing_failed =
        "orvanta: cannot list folder \"\": " + testing_support::system_words(ENOENT, 3 /* ERROR_PATH_NOT_FOUND */) + "\n";
    QCOMPARE(QString::fromStdString(written), QString::fromStdString(listing_failed));
    QCOMPARE(closer.boxes.size(), size_t(0));
    QCOMPARE(d.chooser_calls.size(), size_t(choose_first ? 2 : 1));
    QVERIFY(!std::filesystem::exists(cwd.path() / "output.pdf"));
  }

  // The box's words for what the real conversion fails on: what failed, with
  // the full path of the folder or of output.pdf in the working directory,
  // and the system's reason beneath it as the core has it.
  void the_box_says_in_chinese_what_failed_and_where_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("what_failed");  // %1: the working directory
    QTest::addColumn<QString>("reason");
    QTest::newRow("the folder is gone") << "gone" << QStringLiteral("无法读取文件夹 %1/gone：")
                                        << QString::fromStdString(testing_support::system_words(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */));
    QTest::newRow("a name with a quote and a colon")
        << "quoted" << QStringLiteral("无法读取文件夹 %1/a\": b：")
        << QString::fromStdString(testing_support::system_words(ENOENT, 123 /* ERROR_INVALID_NAME */));
#ifndef _WIN32
    // The Windows build's C++ library makes no symbolic links.
    QTest::newRow("the folder loops back") << "loop" << QStringLiteral("无法读取文件夹 %1/pictures/sub/back：")
                                           << QStringLiteral("它链接回上级文件夹 %1/pictures");
#endif
    QTest::newRow("output.pdf cannot be replaced")
        << "output" << QStringLiteral("无法保存 %1/output.pdf：")
        << QString::fromStdString(testing_support::system_words(EISDIR, 5 /* ERROR_ACCESS_DENIED */));
  }
  void the_box_says_in_chinese_what_failed_and_where() {
    QFETCH(QString, fault);
    QFETCH(QString, what_failed);
    QFETCH(QString, reason);
    temporary_working_directory cwd;
    const std::filesystem::path here = cwd.path();
    std::filesystem::create_directories(here / "pictures" / "sub");
    std::string chosen = (here / "pictures").string();
    if (fault == "gone") chosen = (here / "gone").string();
    if (fault == "quoted") chosen = (here / "a\": b").string();
    if (fault == "loop") std::filesystem::create_directory_symlink(here / "pictures", here / "pictures" / "sub" / "back");
    if (fault == "output") std::filesystem::create_directory(here / "output.pdf");
    doubles d;
    d.choices = {chosen};
    gui::main_window w(with_real_run(d.services()));

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCOMPARE(d.reports.size(), size_t(1));
    // The box shows the paths with the system's own separators.
    QCOMPARE(d.boxes[0].what_failed, QDir::toNativeSeparators(what_failed.arg(QString::fromStdString(here.string()))));
    QCOMPARE(d.boxes[0].reason, QDir::toNativeSeparators(reason.arg(QString::fromStdString(here.string()))));
  }

  // Failures the box words without the core failing here: the disk full, the
  // Windows build's form of a failed write, an entry that cannot be seen
  // into, anything else; and the empty folder of a cancel, which is boxed
  // only when a folder was chosen.
  void every_kind_of_failure_is_worded_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("what_failed");  // %1: the working directory
    QTest::addColumn<QString>("reason");
    QTest::newRow("disk full") << "output" << "cannot write output.pdf: No space left on device" << "/p"
                               << QStringLiteral("无法保存 %1/output.pdf：") << "No space left on device";
    QTest::newRow("a failed write on Windows") << "output" << QStringLiteral("cannot write the PDF file: 磁盘空间不足。")
                                               << "/p" << QStringLiteral("无法保存 %1/output.pdf：")
                                               << QStringLiteral("磁盘空间不足。");
    QTest::newRow("an entry that cannot be examined")
        << "folder" << R"(cannot examine "/p/x": Permission denied)" << "/p" << QStringLiteral("无法读取 /p/x：")
        << "Permission denied";
    QTest::newRow("a name that cannot be tested")
        << "folder" << R"(cannot test the name "/p/x.jpg": UTF-8 error: isolated byte with 0x80 bit set)" << "/p"
        << QStringLiteral("无法检查文件名 /p/x.jpg：") << "UTF-8 error: isolated byte with 0x80 bit set";
    QTest::newRow("anything else") << "other" << "std::bad_alloc" << "/p" << QStringLiteral("无法生成 %1/output.pdf：")
                                   << "std::bad_alloc";
    QTest::newRow("the empty folder of a cancel") << "folder" << R"(cannot list folder "": No such file or directory)"
                                                  << "" << "" << "";
    QTest::newRow("a folder of a form not known")
        << "folder" << "the folder went away" << "/p" << QStringLiteral("无法生成 %1/output.pdf：")
        << "the folder went away";
  }
  void every_kind_of_failure_is_worded() {
    QFETCH(QString, kind);
    QFETCH(QString, description);
    QFETCH(QString, chosen);
    QFETCH(QString, what_failed);
    QFETCH(QString, reason);
    temporary_working_directory cwd;
    const std::string text = description.toStdString();
    const auto describe = [&](const std::exception& failure) {
      return gui::describe_failure(failure, chosen.toStdString());
    };
    const gui::failure_message box = kind == "output"   ? describe(conversion::output_error(text))
                                     : kind == "folder" ? describe(conversion::folder_error(text))
                                                        : describe(std::runtime_error(text));
    const QString here = QString::fromStdString(cwd.path().string());
    // The box shows the paths with the system's own separators.
    QCOMPARE(box.what_failed, what_failed.isEmpty() ? QString() : QDir::toNativeSeparators(what_failed.arg(here)));
    QCOMPARE(box.reason, reason);
  }

  // The frame arrives after the window is shown (the window manager adds it),
  // or changes later: the window is then moved again, just enough for the
  // frame to fit, from where it stands. A stand-in frame takes the window
  // manager's place; the platform's news of it is an expose or a move.
  void the_window_fits_again_once_its_frame_is_known_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QString>("news");
    QTest::addColumn<QPoint>("before");
    QTest::addColumn<QPoint>("after");
    QTest::newRow("1024x768, borders and a title bar") << QRect(0, 0, 1024, 768) << QMargins(1, 22, 1, 1) << "move"
                                                       << QPoint(424, 200) << QPoint(422, 200);
    QTest::newRow("1920x1080 at scale 2, a title bar") << QRect(0, 0, 960, 540) << QMargins(0, 21, 0, 0) << "expose"
                                                       << QPoint(360, 160) << QPoint(360, 139);
    QTest::newRow("room enough for the frame") << QRect(0, 0, 1920, 1080) << QMargins(4, 30, 4, 4) << "expose"
                                               << QPoint(600, 200) << QPoint(600, 200);
  }
  void the_window_fits_again_once_its_frame_is_known() {
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(QString, news);
    QFETCH(QPoint, before);
    QFETCH(QPoint, after);
    doubles d;
    d.screen = available;
    d.frame = QMargins();
    gui::main_window w(d.services());
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCOMPARE(w.window.pos(), before);

    const auto tell = [&] {
      if (news == "move") {
        QMoveEvent moved(w.window.pos(), w.window.pos());
        QCoreApplication::sendEvent(&w.window, &moved);
      } else {
        QExposeEvent exposed(QRegion(QRect(QPoint(), w.window.size())));
        QCoreApplication::sendEvent(w.window.windowHandle(), &exposed);
      }
    };
    d.frame = frame;
    tell();
    QCOMPARE(w.window.pos(), after);
    QCOMPARE(w.window.size(), QSize(600, 380));

    // Where the person then drags it, it stays: the frame has not changed.
    w.window.move(50, 60);
    tell();
    QCOMPARE(w.window.pos(), QPoint(50, 60));
  }

  // The icon theme's "orvanta" where a theme has it; the built-in copy of the
  // installed SVG where none has.
  void the_window_has_its_own_icon_data() {
    QTest::addColumn<bool>("in_theme");
    QTest::newRow("from the icon theme") << true;
    QTest::newRow("built in") << false;
  }
  void the_window_has_its_own_icon() {
    QFETCH(bool, in_theme);
#ifdef _WIN32
    if (!in_theme) QSKIP("the Windows build's Qt has no SVG icon engine: the built-in SVG draws nothing there");
#endif
    QTemporaryDir themes;
    const QString theme = themes.filePath("stand-in");
    QVERIFY(QDir().mkpath(theme + "/32x32/apps"));
    {
      QFile index(theme + "/index.theme");
      QVERIFY(index.open(QIODevice::WriteOnly));
      index.write("[Icon Theme]\nName=stand-in\nDirectories=32x32/apps\n\n[32x32/apps]\nSize=32\nType=Fixed\n");
    }
    QImage blue(32, 32, QImage::Format_RGB32);
    blue.fill(QColor(0, 0, 255));
    if (in_theme) QVERIFY(blue.save(theme + "/32x32/apps/orvanta.png"));
    const QStringList saved_paths = QIcon::themeSearchPaths();
    const QString saved_name = QIcon::themeName();
    QIcon::setThemeSearchPaths({themes.path()});
    QIcon::setThemeName("stand-in");

    doubles d;
    gui::main_window w(d.services());
    const QImage shown = w.window.windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_RGB32);
    QIcon::setThemeSearchPaths(saved_paths);
    QIcon::setThemeName(saved_name);

    QVERIFY2(!shown.isNull(), "the window icon draws nothing");
    if (in_theme) {
      QCOMPARE(shown, blue);
    } else {
      const QImage built_in = QIcon(":/orvanta.svg").pixmap(32, 32).toImage().convertToFormat(QImage::Format_RGB32);
      QVERIFY2(!built_in.isNull(), "the built-in icon does not draw: is Qt's SVG icon engine (libqt6svg6) installed?");
      QCOMPARE(shown, built_in);
    }
  }

  void a_folder_that_is_gone_is_reported_and_stays_chosen() {
    temporary_working_directory cwd;
    const std::string gone = (cwd.path() / "gone").string();
    doubles d;
    d.choices = {gone};
    gui::main_window w(with_real_run(d.services()));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    QTest::mouseClick(&w.bt1, Qt::LeftButton);
    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCOMPARE(d.reports, std::vector<std::string>{core_failure(gone)});
    QCOMPARE(w.text1.toPlainText(), QString());
    QCOMPARE(w.dirname, gone);
    QVERIFY(!std::filesystem::exists(cwd.path() / "output.pdf"));

    // Still usable: the next chooser starts in the folder kept.
    d.choices = {""};
    QTest::mouseClick(&w.bt1, Qt::LeftButton);
    QCOMPARE(d.chooser_calls.size(), size_t(2));
    QCOMPARE(d.chooser_calls[1].start_folder, gone);
  }

  void clicks_taken_during_a_run_start_nothing() {
    doubles d;
    d.choices = {"/pictures", "/other"};
    gui::main_window w(d.services());
    d.window = &w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTest::mouseClick(&w.bt1, Qt::LeftButton);
    bool refresh_returned = false;
    d.run_body = [&](conversion::log_area& log) {
      if (d.run_folders.size() > 1) return;
      post_click(w.bt1);
      post_click(w.bt2);
      log.insert("count line\n");
      log.refresh();
      refresh_returned = true;
    };

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QVERIFY(refresh_returned);
    QCOMPARE(d.run_folders.size(), size_t(1));
    QCOMPARE(d.chooser_calls.size(), size_t(1));
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("count line\n"));

    // The same clicks outside a run do reach both actions (one after the
    // other: a click queued behind the first is made during its action).
    click_bt1_then_bt2(w);
    QCOMPARE(d.chooser_calls.size(), size_t(2));
    QCOMPARE(d.run_folders, (std::vector<std::string>{"/pictures", "/other"}));
  }

  // The clicks that arrive after the run's last refresh, during the last
  // picture and the save: still queued when the action returns, and taken by
  // the action's end, which turns them away too. A press made during the run
  // and released after it clicks nothing either.
  void clicks_queued_after_the_last_refresh_start_nothing_data() {
    QTest::addColumn<QString>("made");
    QTest::newRow("click on bt1") << "bt1";
    QTest::newRow("click on bt2") << "bt2";
    QTest::newRow("clicks on both") << "both";
    QTest::newRow("press on bt2, released after the run") << "held bt2";
    QTest::newRow("press on bt1, released after the run") << "held bt1";
  }
  void clicks_queued_after_the_last_refresh_start_nothing() {
    QFETCH(QString, made);
    doubles d;
    d.choices = {"/pictures", "/other"};
    gui::main_window w(d.services());
    d.window = &w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTest::mouseClick(&w.bt1, Qt::LeftButton);
    QWidget& held = made == "held bt1" ? static_cast<QWidget&>(w.bt1) : w.bt2;
    d.run_body = [&](conversion::log_area& log) {
      if (d.run_folders.size() > 1) return;
      log.insert("count line\n");
      log.refresh();
      log.insert("closing line");
      if (made == "bt1" || made == "both") post_click(w.bt1);
      if (made == "bt2" || made == "both") post_click(w.bt2);
      if (made.startsWith("held")) post_mouse(held, QEvent::MouseButtonPress);
    };

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    if (made.startsWith("held")) post_mouse(held, QEvent::MouseButtonRelease);
    QCoreApplication::processEvents();
    QCOMPARE(d.run_folders.size(), size_t(1));
    QCOMPARE(d.chooser_calls.size(), size_t(1));
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("count line\nclosing line"));
    QVERIFY(!w.bt1.isDown() && !w.bt2.isDown());

    // Clicks made after the run reach both actions.
    click_bt1_then_bt2(w);
    QCOMPARE(d.chooser_calls.size(), size_t(2));
    QCOMPARE(d.run_folders, (std::vector<std::string>{"/pictures", "/other"}));
  }

  // The same with the real conversion, the clicks made while it waits after
  // the last picture's size line: the folder is converted once, and the log
  // keeps its closing line.
  void clicks_during_a_real_runs_last_picture_start_nothing() {
    temporary_working_directory cwd;
    const std::filesystem::path pictures = cwd.path() / "pictures";
    std::filesystem::create_directories(pictures);
    write_image(pictures / "a1.jpg", 8, 8, "JPEG");
    write_image(pictures / "a2.jpg", 8, 8, "JPEG");
    write_image(pictures / "z_big.png", 30, 20, "PNG");
    doubles d;
    d.choices = {pictures.string()};
    gui::window_services services = with_real_run(d.services());
    int runs = 0;
    services.run = [&runs](const std::string& folder, conversion::log_area& log, const conversion::pause_function& p) {
      ++runs;
      conversion::main(folder, log, p);
    };
    int pauses = 0;
    gui::main_window w(services);
    services.pause = [&](double) {
      if (++pauses == 4) {  // after the count line and three size lines: the last picture
        post_click(w.bt1);
        post_click(w.bt2);
      }
    };
    w.services.pause = services.pause;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTest::mouseClick(&w.bt1, Qt::LeftButton);

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCoreApplication::processEvents();
    QCOMPARE(pauses, 4);
    QCOMPARE(runs, 1);
    QCOMPARE(d.chooser_calls.size(), size_t(1));
    QVERIFY(d.reports.empty());
    QVERIFY2(w.text1.toPlainText().endsWith(QStringLiteral("z_big.png\nPDF生成完毕，请打开output.PDF查看！")),
             qPrintable(w.text1.toPlainText()));
  }

  void a_close_during_a_run_hides_the_window_and_ends_the_run() {
    doubles d;
    d.choices = {"/pictures"};
    gui::main_window w(d.services());
    d.window = &w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    bool refresh_returned = false;
    bool run_went_on = false;
    d.run_body = [&](conversion::log_area& log) {
      log.insert("count line\n");
      post_close(w);
      log.refresh();
      refresh_returned = true;
      log.insert("size line\n");
      run_went_on = true;
    };

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QVERIFY(refresh_returned);
    QVERIFY(!run_went_on);
    QVERIFY(!w.window.isVisible());
    QCOMPARE(d.reports, std::vector<std::string>{"the window was closed"});
    QCOMPARE(w.text1.toPlainText(), QStringLiteral("count line\n"));
  }

  void every_log_operation_fails_once_the_window_is_closed_data() {
    QTest::addColumn<QString>("operation");
    QTest::newRow("insert") << "insert";
    QTest::newRow("refresh") << "refresh";
    QTest::newRow("scroll") << "scroll";
  }
  void every_log_operation_fails_once_the_window_is_closed() {
    QFETCH(QString, operation);
    doubles d;
    gui::main_window w(d.services());
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QVERIFY(w.window.close());
    gui::text_log log(w);
    std::string failure = "(no failure)";
    try {
      if (operation == "insert") log.insert("late");
      if (operation == "refresh") log.refresh();
      if (operation == "scroll") log.scroll_to_end();
    } catch (const conversion::log_closed& closed) {
      failure = closed.what();
    }
    QCOMPARE(failure, std::string("the window was closed"));
    QCOMPARE(w.text1.toPlainText(), QString());
  }

  void a_run_on_a_real_folder_logs_each_image_and_writes_output_pdf() {
    temporary_working_directory cwd;
    const std::filesystem::path pictures = cwd.path() / "pictures";
    std::filesystem::create_directories(pictures / "inner");
    write_image(pictures / "b.png", 20, 50, "PNG");
    write_image(pictures / "inner" / "a.jpg", 40, 30, "JPEG");
    doubles d;
    d.choices = {pictures.string()};
    gui::main_window w(with_real_run(d.services()));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));

    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    const std::string failure = d.reports.empty() ? "" : "the run failed: " + d.reports[0];
    QVERIFY2(d.reports.empty(), failure.c_str());
    const QString folder = QRegularExpression::escape(QString::fromStdString(pictures.string()));
    const QRegularExpression expected(
        QStringLiteral("^获取图片时间为: [0-9.e+-]+秒，发现文件个数: 2\n"
                       "图片大小:\\(20, 50\\)------>%1[/\\\\]b\\.png\n"
                       "图片大小:\\(40, 30\\)------>%1[/\\\\]inner[/\\\\]a\\.jpg\n"
                       "PDF生成完毕，请打开output\\.PDF查看！$")
            .arg(folder));
    QVERIFY2(expected.match(w.text1.toPlainText()).hasMatch(), qPrintable(w.text1.toPlainText()));
    QCOMPARE(read_all(cwd.path() / "output.pdf").substr(0, 5), std::string("%PDF-"));
    QVERIFY(!std::filesystem::exists(pictures / "output.pdf"));
  }

  void a_real_run_closed_before_its_save_writes_no_output() {
    temporary_working_directory cwd;
    const std::filesystem::path pictures = cwd.path() / "pictures";
    std::filesystem::create_directories(pictures);
    write_image(pictures / "a.png", 8, 8, "PNG");
    write_image(pictures / "b.png", 8, 8, "PNG");
    doubles d;
    d.choices = {pictures.string()};
    gui::main_window w(with_real_run(d.services()));
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTest::mouseClick(&w.bt1, Qt::LeftButton);

    // Taken by the run's first refresh, right after its count line.
    post_close(w);
    QTest::mouseClick(&w.bt2, Qt::LeftButton);
    QCOMPARE(d.reports, std::vector<std::string>{"the window was closed"});
    QVERIFY(!w.window.isVisible());
    QVERIFY2(w.text1.toPlainText().startsWith(QStringLiteral("获取图片时间为: ")), qPrintable(w.text1.toPlainText()));
    QVERIFY(!w.text1.toPlainText().contains(QStringLiteral("图片大小")));
    QVERIFY(!std::filesystem::exists(cwd.path() / "output.pdf"));
  }

  // The chooser's answer as the core takes a path, Chinese names whole: Qt's
  // dialog answers with '/' on Windows too, where the core joins with '\'.
  void the_chooser_answers_with_the_systems_separators() {
    QTemporaryDir top;
    const QString chosen = QDir::fromNativeSeparators(top.filePath(QStringLiteral("照片/sub")));
    QVERIFY(QDir().mkpath(chosen));
    QWidget parent;
    bool accepted = false;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      dialog->setDirectory(chosen);
      static_cast<QDialog*>(dialog)->accept();  // the dialog's own accept, as its button calls it
      accepted = true;
    });
    const std::string answer = gui::choose_folder_with_dialog(parent, gui::chooser_title, top.path().toStdString());
    QVERIFY2(accepted, "no folder dialog came up");
    // UTF-8 on both systems: Qt 6's 8-bit file names on POSIX, the core's own on Windows.
    QCOMPARE(QString::fromStdString(answer), QDir::toNativeSeparators(chosen));
  }

  void the_folder_dialog_speaks_chinese() {
    QTranslator translator;
    if (!gui::load_qt_chinese(translator)) QSKIP("Qt's Chinese translations (qt6-translations-l10n) are not installed");
    QCoreApplication::installTranslator(&translator);
    QFileDialog dialog(nullptr, gui::chooser_title);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    QStringList texts;
    for (QAbstractButton* button : dialog.findChild<QDialogButtonBox*>()->buttons()) texts << button->text();
    QCoreApplication::removeTranslator(&translator);
    texts.sort();
    QCOMPARE(texts, (QStringList{QStringLiteral("取消"), QStringLiteral("选择(&C)")}));
  }
};

QTEST_MAIN(main_window_test)
#include "main_window_test.moc"
