#pragma once

#include <QFont>
#include <QStringList>

namespace bench {

// The program's form font, given to the peers' windows too: compared in the same state,
// every window's log draws the same text in the same pixels, so a repaint costs them alike.
inline QFont formFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Droid Sans Fallback")});
  font.setPointSize(8);
  font.setWeight(QFont::Normal);
  return font;
}

}  // namespace bench
