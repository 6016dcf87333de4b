// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The progress bar as the run and the process runner see it: a caption and a
// floating value on 0..100 (values above 100 are allowed and show full).
class ProgressDisplay {
  public:
    virtual ~ProgressDisplay() = default;
    virtual QString Caption() const = 0;
    virtual void SetCaption(const QString& caption) = 0;
    virtual double FloatingValue() const = 0;
    virtual void SetFloatingValue(double value) = 0;
};

inline constexpr char kIdleCaption[] = "Progress Bar";
inline constexpr char kWaitCaption[] = "Please wait.. ";
