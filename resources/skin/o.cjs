/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Sonvale's skin: a Qt style sheet applied to the main window. The window,
   its frames and its option buttons keep the system's button-face colour
   that the program gives them, so no rule here sets their background. */

QPushButton {
    color: #1d2733;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #e7ebf1);
    border: 1px solid #a9b4c3;
    border-radius: 5px;
    padding: 2px 10px;
}
QPushButton:hover {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f4f8ff, stop:1 #dde8fa);
    border-color: #3d7bd9;
}
QPushButton:pressed {
    background: #cfdcf3;
}
QPushButton:focus {
    border: 2px solid #3d7bd9;
}
QPushButton:disabled {
    color: #9aa3af;
    background: #eef0f3;
    border-color: #cfd5dd;
}
QPushButton#PushButton2 {
    color: #ffffff;
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #4a8cf0, stop:1 #2b63c4);
    border: 1px solid #214f9e;
}
QPushButton#PushButton2:hover {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #5a98f5, stop:1 #326fd4);
}
QPushButton#PushButton2:focus {
    border: 2px solid #173b78;
}

QGroupBox {
    border: 1px solid #cdd5e0;
    border-radius: 7px;
    margin-top: 12px;
    color: #2a3a4f;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 10px;
    padding: 0 4px;
}
QGroupBox#Frame1 {
    border: none;
    margin-top: 0;
}

QRadioButton {
    color: #1d2733;
}
QRadioButton:focus {
    outline: 1px dotted #3d7bd9;
}
QRadioButton:disabled {
    color: #9aa3af;
}
QRadioButton::indicator {
    width: 12px;
    height: 12px;
    border: 1px solid #8a97a8;
    border-radius: 7px;
    background: #ffffff;
}
QRadioButton::indicator:hover {
    border-color: #3d7bd9;
}
QRadioButton::indicator:checked {
    border-color: #3d7bd9;
    background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5,
                                stop:0 #3d7bd9, stop:0.5 #3d7bd9, stop:0.6 #ffffff, stop:1 #ffffff);
}

QTreeWidget {
    background: #ffffff;
    border: 1px solid #b9c3d0;
    border-radius: 5px;
    selection-background-color: #3d7bd9;
    selection-color: #ffffff;
}
QHeaderView::section {
    background: #e8edf5;
    color: #2a3a4f;
    border: none;
    border-bottom: 1px solid #cdd5e0;
    padding: 3px 6px;
}

QLineEdit {
    background: #ffffff;
    border: 1px solid #b9c3d0;
    border-radius: 4px;
    padding: 2px 6px;
}
QLineEdit:focus {
    border-color: #3d7bd9;
}
QLineEdit:disabled {
    background: #eef0f3;
    color: #8a94a3;
}

QProgressBar {
    background: #e9edf3;
    border: 1px solid #a9b4c3;
    border-radius: 5px;
    color: #1d2733;
    text-align: center;
}
QProgressBar::chunk {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #8fbcff, stop:1 #3d7bd9);
    border-radius: 4px;
}
