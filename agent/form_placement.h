#pragma once
// The window style the agent's forms share: fixed size, title bar with the close button only,
// above all other windows, centred on the screen, a window of its own in the task bar.
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

inline void PlaceFixedForm(QWidget& form, QSize clientSize) {
  form.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                      Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint);
  form.setFixedSize(clientSize);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    form.move(area.center() - QPoint(clientSize.width() / 2, clientSize.height() / 2));
  }
}

// Registers the forms' pictures (they live in a static library, which the linker would drop).
void InitFormResources();
