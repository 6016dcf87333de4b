// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QStringList>

#include "app/progressdisplay.h"

// A bar that remembers everything written to it.
class RecordingBar : public ProgressDisplay {
  public:
    // Every caption and value ever set, in order. The current caption starts as the idle caption,
    // which only enters captions once it is set.
    QStringList captions;
    QList<double> values;
    QString caption = QLatin1String(kIdleCaption);
    double value = 0;

    QString Caption() const override { return caption; }
    void SetCaption(const QString& text) override {
        caption = text;
        captions << text;
    }
    double FloatingValue() const override { return value; }
    // Each value is recorded, repeats included.
    void SetFloatingValue(double v) override {
        value = v;
        values << v;
    }
};
