// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/captionedprogressbar.h"

#include <algorithm>
#include <cmath>

CaptionedProgressBar::CaptionedProgressBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setTextVisible(true);
    setAlignment(Qt::AlignCenter);
    SetCaption(QLatin1String(kIdleCaption));
    SetFloatingValue(0);
}

void CaptionedProgressBar::SetCaption(const QString& caption) {
    const bool changed = caption != m_caption;
    m_caption = caption;
    update();
    // Assistive technology reads the caption as the bar's name; setting the
    // name tells it of the change, as the eye sees the caption change.
    if (changed) setAccessibleName(caption);
    emit CaptionWritten(caption);
}

void CaptionedProgressBar::SetFloatingValue(double value) {
    m_value = value;
    const double shown = std::isfinite(value) ? std::clamp(value, 0.0, 100.0) : 0.0;
    setValue(static_cast<int>(std::lround(shown)));
    emit ValueWritten(value);
}
