// SPDX-License-Identifier: GPL-3.0-or-later
// Draws Sonvale's own images at build time: the program icon (PNG), the hand
// pointer "HAND-M.CUR" (a Windows cursor file with its hot spot) and the list's
// drag pointer "drag.ico". Usage: assetmaker OUTPUT_FOLDER
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <cstdio>
#include <functional>

namespace {

// Appends `v` as two bytes, low byte first, which is the byte order that both the icon/cursor
// directory and the bitmap header use. For example, 0x0102 is written as 0x02 and then 0x01.
void Put16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

// Four-byte version of Put16, also low byte first. The header's 40 and the image size both go
// through here.
void Put32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// One 32-bit image in the icon/cursor container: type 1 for icons, 2 for
// cursors, whose entry carries the hot spot where icons keep planes and depth.
QByteArray IconContainer(const QImage& source, quint16 type, QPoint hotSpot) {
    // Converting to plain (non-premultiplied) ARGB32 means each QRgb read below holds straight
    // colour with a separate alpha, which is what the 32-bit bitmap stores. Paint draws into the
    // premultiplied format.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    // The mask holds one bit per pixel, and each row is padded to a multiple of 4 bytes. A
    // 32-pixel row takes (32+31)/32*4 = 4 bytes, and a 33-pixel row takes 8.
    const int maskStride = ((w + 31) / 32) * 4;
    QByteArray dib;
    // Bitmap header: its own size of 40 bytes, the width, and the doubled height that counts both
    // the colour rows and the mask rows.
    Put32(dib, 40);
    Put32(dib, w);
    Put32(dib, h * 2);  // colour rows and mask rows
    // One plane, 32 bits per pixel, and compression 0 (uncompressed).
    Put16(dib, 1);
    Put16(dib, 32);
    Put32(dib, 0);
    // The image size is the colour bytes plus the mask bytes. For 32×32 that is 32*32*4 + 4*32 =
    // 4096 + 128 = 4224.
    Put32(dib, w * h * 4 + maskStride * h);
    // Resolution and palette counts are left at 0, since a 32-bit image has no palette.
    Put32(dib, 0);
    Put32(dib, 0);
    Put32(dib, 0);
    Put32(dib, 0);
    // Rows are written bottom-up, the order a bitmap with a positive height expects. Each pixel is
    // stored as blue, green, red, alpha.
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            dib.append(char(qBlue(row[x])));
            dib.append(char(qGreen(row[x])));
            dib.append(char(qRed(row[x])));
            dib.append(char(qAlpha(row[x])));
        }
    }
    // The mask is also written bottom-up. A set bit, filled from the most significant bit, marks a
    // fully transparent pixel. For x = 9, byte 1 gets 0x80 >> 1 = 0x40. Only alpha 0 counts, so
    // half-transparent antialiased edges keep their bit clear.
    for (int y = h - 1; y >= 0; --y) {
        QByteArray maskRow(maskStride, '\0');
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            if (qAlpha(row[x]) == 0) maskRow[x / 8] = char(maskRow[x / 8] | (0x80 >> (x % 8)));
        dib.append(maskRow);
    }
    QByteArray out;
    // Directory: a reserved 0, the type, and a count of 1 image.
    Put16(out, 0);
    Put16(out, type);
    Put16(out, 1);
    // Width and height take one byte each, so 256 or more is written as 0.
    out.append(char(w >= 256 ? 0 : w));
    out.append(char(h >= 256 ? 0 : h));
    // Colour count 0 (no palette), then a reserved byte.
    out.append(char(0));
    out.append(char(0));
    // For a cursor these two fields hold the hot spot. For an icon they hold 1 plane and 32 bits
    // per pixel.
    Put16(out, type == 2 ? quint16(hotSpot.x()) : quint16(1));
    Put16(out, type == 2 ? quint16(hotSpot.y()) : quint16(32));
    // The byte count of the bitmap, then its offset: the 6-byte directory plus one 16-byte entry
    // gives 22, so the bitmap follows directly.
    Put32(out, quint32(dib.size()));
    Put32(out, 6 + 16);
    out.append(dib);
    return out;
}

// A transparent square image of `size` pixels, painted with antialiasing.
QImage Paint(int size, const std::function<void(QPainter&)>& paint) {
    // The image is filled transparent first, so every pixel the painter leaves alone ends with
    // alpha 0 and therefore gets its mask bit set.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
    painter.end();
    return image;
}

// Shapes are laid out on a 256-unit grid and scaled to `size`, so 64 gives the same drawing at a
// quarter of the scale.
QImage DrawIcon(int size) {
    return Paint(size, [&](QPainter& p) {
        p.scale(size / 256.0, size / 256.0);
        QLinearGradient back(0, 0, 0, 256);
        back.setColorAt(0, QColor(0x3f, 0x8c, 0xff));
        back.setColorAt(1, QColor(0x1b, 0x4f, 0xb8));
        p.setPen(Qt::NoPen);
        p.setBrush(back);
        p.drawRoundedRect(QRectF(12, 12, 232, 232), 48, 48);
        // A sound wave of bars on the left ...
        p.setBrush(QColor(255, 255, 255, 235));
        const int heights[] = {40, 90, 140, 100, 60};
        // The bars are centred on y = 128 and spaced 22 apart. For example, bar 2 (height 140)
        // spans y 58 to 198, at x 84 to 98.
        for (int i = 0; i < 5; ++i)
            p.drawRoundedRect(QRectF(40 + i * 22, 128 - heights[i] / 2.0, 14, heights[i]), 7, 7);
        // ... turning into a note on the right.
        p.setBrush(QColor(0xff, 0xd1, 0x4a));
        p.drawEllipse(QRectF(160, 150, 44, 34));
        p.drawRect(QRectF(194, 66, 10, 102));
        QPainterPath flag;
        flag.moveTo(204, 66);
        flag.cubicTo(232, 80, 230, 104, 216, 120);
        flag.cubicTo(222, 100, 218, 90, 204, 88);
        flag.closeSubpath();
        p.drawPath(flag);
    });
}

// Drawn at 32×32. The index finger's rectangle starts at about (9.5, 1.5), which is near the hot
// spot (11, 2) that main gives the cursor.
QImage DrawHand() {
    return Paint(32, [&](QPainter& p) {
        QPainterPath hand;
        // Index finger pointing up from the palm; the tip is the hot spot.
        hand.addRoundedRect(QRectF(9.5, 1.5, 5, 16), 2.5, 2.5);
        hand.addRoundedRect(QRectF(14.5, 10.5, 4.5, 9), 2.2, 2.2);
        hand.addRoundedRect(QRectF(19, 11.5, 4.5, 8.5), 2.2, 2.2);
        hand.addRoundedRect(QRectF(23.5, 13, 4, 7), 2, 2);
        hand.addRoundedRect(QRectF(9.5, 15, 18, 13.5), 5, 5);
        QPainterPath thumb;
        thumb.moveTo(10, 24);
        thumb.cubicTo(6, 21, 3, 18, 4.5, 16.5);
        thumb.cubicTo(6, 15, 8.5, 16.5, 10, 18);
        thumb.closeSubpath();
        // The fingers, palm and thumb overlap. Uniting and simplifying them gives one outline, so
        // the pen draws only the outer edge and not each piece's border.
        hand = hand.united(thumb).simplified();
        p.setPen(QPen(Qt::black, 1.2));
        p.setBrush(Qt::white);
        p.drawPath(hand);
        p.setPen(QPen(QColor(0x55, 0x55, 0x55), 0.8));
        // Short grey strokes at the x positions where the fingers meet separate them on the palm.
        for (qreal x : {14.5, 19.0, 23.5}) p.drawLine(QPointF(x, 15.5), QPointF(x, 19.5));
    });
}

// The arrow's tips are at (8, 2) and (8, 30). The three bars sit at y 9, 15 and 21, to the right
// of x 17.
QImage DrawDragPointer() {
    return Paint(32, [&](QPainter& p) {
        // An up-and-down arrow beside three list lines: "move this entry".
        QPainterPath arrow;
        arrow.moveTo(8, 2);
        arrow.lineTo(14, 9);
        arrow.lineTo(10, 9);
        arrow.lineTo(10, 23);
        arrow.lineTo(14, 23);
        arrow.lineTo(8, 30);
        arrow.lineTo(2, 23);
        arrow.lineTo(6, 23);
        arrow.lineTo(6, 9);
        arrow.lineTo(2, 9);
        arrow.closeSubpath();
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(Qt::white);
        p.drawPath(arrow);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2f, 0x6f, 0xd0));
        for (int i = 0; i < 3; ++i) p.drawRoundedRect(QRectF(17, 9 + i * 6, 13, 3.5), 1.5, 1.5);
    });
}

// Returns true only if the file opened and every byte was written; a short write counts as a
// failure.
bool WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

// Exit code 2 means wrong usage, 1 means an image could not be saved or written, and 0 means
// success.
int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: assetmaker OUTPUT_FOLDER\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // The result of mkpath is not checked. A folder that cannot be made shows up as the first save
    // failing.
    QDir().mkpath(out);
    // Each step is chained with `ok &&`, so after the first failure nothing further is drawn or
    // written.
    bool ok = DrawIcon(256).save(out + QStringLiteral("/sonvale.png"));
    ok = ok && DrawIcon(64).save(out + QStringLiteral("/sonvale-64.png"));
    // Type 2 makes a cursor, whose directory entry carries the hot spot (11, 2).
    ok = ok &&
         WriteBytes(out + QStringLiteral("/HAND-M.CUR"), IconContainer(DrawHand(), 2, {11, 2}));
    // Type 1 makes an icon; the empty hot spot is ignored for icons.
    ok = ok &&
         WriteBytes(out + QStringLiteral("/drag.ico"), IconContainer(DrawDragPointer(), 1, {}));
    if (!ok) {
        std::fprintf(stderr, "assetmaker: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
