// The program: the window over the conversion, until the window is closed.
#include <QApplication>
#include <QFont>
#include <QTranslator>

#include "gui/main_window.h"

int main(int argc, char** argv) {
  // The program takes no arguments; Qt gets none of them either.
  int qt_argc = argc > 0 ? 1 : 0;
  QApplication application(qt_argc, argv);

  // Where the Windows font is missing, the Latin and the Chinese text of the
  // log area should come from one CJK font rather than two unrelated ones.
  QFont::insertSubstitution(QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC"));

  QTranslator qt_chinese;
  if (gui::load_qt_chinese(qt_chinese)) QApplication::installTranslator(&qt_chinese);

  gui::main_window w;
  w.window.show();
  return QApplication::exec();
}
