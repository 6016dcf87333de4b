#include "app/captionedprogressbar.h"

#include <algorithm>
#include <cmath>

CaptionedProgressBar::CaptionedProgressBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setTextVisible(true);
    setAlignment(Qt::AlignCenter);
    SetCaption(QLatin1String(kIdleCaption));
    SetValue(0);
}

void CaptionedProgressBar::SetCaption(const QString& caption) {
    m_caption = caption;
    update();
    emit CaptionWritten(caption);
}

void CaptionedProgressBar::SetValue(double value) {
    m_value = value;
    const double shown = std::isfinite(value) ? std::clamp(value, 0.0, 100.0) : 0.0;
    setValue(static_cast<int>(std::lround(shown)));
    emit ValueWritten(value);
}
