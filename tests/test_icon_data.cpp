// Checks the embedded application icon: the Base64 text layout and the PNG it decodes to.
#include <QtTest>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>

#include "gui/icon_data.h"

namespace {

QByteArray decodedIcon()
{
    QByteArray text(ICON_DATA_BASE64);
    text.replace('\n', QByteArray());
    const auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return result ? *result : QByteArray();
}

quint32 bigEndian32(const QByteArray& bytes, int offset)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<quint8>(bytes.at(offset + i));
    return value;
}

}  // namespace

class TestIconData : public QObject {
    Q_OBJECT

private slots:
    void base64TextLayout()
    {
        const QByteArray text(ICON_DATA_BASE64);
        QVERIFY(text.size() > 2);
        QCOMPARE(text.front(), '\n');
        QCOMPARE(text.back(), '\n');

        const QList<QByteArray> lines = text.mid(1, text.size() - 2).split('\n');
        QVERIFY(lines.size() >= 2);  // a 64 x 64 RGBA PNG does not fit in 57 bytes
        int total = 0;
        for (int i = 0; i < lines.size(); ++i) {
            const QByteArray& line = lines.at(i);
            const bool last = i == lines.size() - 1;
            if (last)
                QVERIFY2(line.size() >= 1 && line.size() <= 76, qPrintable(QString::number(line.size())));
            else
                QVERIFY2(line.size() == 76,
                         qPrintable(QStringLiteral("line %1 has %2 characters").arg(i + 1).arg(line.size())));
            for (int j = 0; j < line.size(); ++j) {
                const char c = line.at(j);
                const bool alphabet =
                    (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
                // '=' only as padding: at most the last two characters of the last line
                const bool padding =
                    c == '=' && last && j >= line.size() - 2 && (j == line.size() - 1 || line.at(j + 1) == '=');
                QVERIFY2(alphabet || padding,
                         qPrintable(QStringLiteral("bad character at line %1 column %2").arg(i + 1).arg(j + 1)));
            }
            total += line.size();
        }
        QCOMPARE(total % 4, 0);
    }

    void decodesToRgbaPngWithLogo()
    {
        const QByteArray png = decodedIcon();
        QVERIFY2(png.size() > 33, "Base64 decoding failed");
        QVERIFY(png.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)));
        // the first chunk is IHDR: length 13, width, height, bit depth, colour type
        QCOMPARE(bigEndian32(png, 8), quint32(13));
        QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
        QCOMPARE(bigEndian32(png, 16), quint32(64));
        QCOMPARE(bigEndian32(png, 20), quint32(64));
        QCOMPARE(int(static_cast<quint8>(png.at(24))), 8);  // bits per channel
        QCOMPARE(int(static_cast<quint8>(png.at(25))), 6);  // truecolour with alpha

        QImage image;
        QVERIFY(image.loadFromData(png, "PNG"));
        QCOMPARE(image.size(), QSize(64, 64));
        QVERIFY(image.hasAlphaChannel());

        const auto purple = [](QColor c) {
            return c.alpha() == 255 && c.blue() > c.green() + 40 && c.red() > c.green() + 20;
        };
        const auto bluish = [](QColor c) { return c.alpha() == 255 && c.blue() > c.green() + 40; };

        // rounded corner: cut away, or at least the gradient
        const QColor corner = image.pixelColor(0, 0);
        QVERIFY2(corner.alpha() == 0 || bluish(corner), qPrintable(corner.name(QColor::HexArgb)));

        // background beside the mark, on the straight left edge of the rounded square
        const QColor background = image.pixelColor(2, 32);
        QVERIFY2(bluish(background), qPrintable(background.name(QColor::HexArgb)));

        // the mark covers the centre and stands out from the background
        const QColor centre = image.pixelColor(32, 32);
        QCOMPARE(centre.alpha(), 255);
        const int distance = qAbs(centre.red() - background.red()) + qAbs(centre.green() - background.green()) +
                             qAbs(centre.blue() - background.blue());
        QVERIFY2(distance > 150, qPrintable(centre.name() + QStringLiteral(" vs ") + background.name()));

        // the gradient reaches purple (red and blue above green) somewhere
        bool foundPurple = false;
        for (int y = 0; y < image.height() && !foundPurple; ++y)
            for (int x = 0; x < image.width() && !foundPurple; ++x)
                foundPurple = purple(image.pixelColor(x, y));
        QVERIFY(foundPurple);
    }
};

QTEST_MAIN(TestIconData)
#include "test_icon_data.moc"
