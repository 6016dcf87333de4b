// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProgressBar>

#include "app/progressdisplay.h"

// A progress bar that shows a caption of our choosing and keeps a floating
// value. Values above 100 show a full bar.
class CaptionedProgressBar : public QProgressBar, public ProgressDisplay {
    Q_OBJECT
  public:
    explicit CaptionedProgressBar(QWidget* parent = nullptr);

    QString Caption() const override { return m_caption; }
    void SetCaption(const QString& caption) override;
    double FloatingValue() const override { return m_value; }
    void SetFloatingValue(double value) override;
    // The bar shows the caption as it stands, "%" included.
    QString text() const override { return m_caption; }

  signals:
    void ValueWritten(double value);
    void CaptionWritten(const QString& caption);

  private:
    QString m_caption;
    double m_value = 0;
};
