// SPDX-License-Identifier: GPL-3.0-or-later
// The baseline for the window's start-up and memory: the least a Qt Widgets
// program shows, one empty window of the same size.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Empty"));
    window.resize(536, 507);
    window.show();
    return application.exec();
}
