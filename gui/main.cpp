// The program: the window over the conversion, until the window is closed.
#include <QApplication>
#include <QFont>
#include <QTranslator>

#include "gui/main_window.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // The heap as convert-folder sets it (see there): large blocks mapped at a
  // fixed threshold, a few MiB of free heap kept.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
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
