/*
 * Checks how two child tiles are reduced to one parent tile, and how stored 8-bit images are
 * turned into linear power beforehand. Small tiles with values worked out by hand fix the rules
 * for range, mean, peak, weight and missing data, while larger random tiles are compared bit for
 * bit with plain OpenCV calls. A test builds or inflates its children, calls reduce, and then
 * reads both the parent it filled and the 8-bit images held by the reducer. Those images are read
 * right after the reduce call they belong to, before the reducer is used again.
 */
#include "server/level_n/inflated_sds.h"
#include "server/level_n/tile_reducer.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Both sides are even, so each child's half of the parent is a whole number of rows or columns.
// They differ, so a swap of rows and columns shows up.
constexpr int kRows = 4;
constexpr int kCols = 6;

// A decoded child whose 8-bit range runs from lo to hi dB, every pixel `power`.
InflatedSDS child(double loDb, double hiDb, float power, uint8_t weight = 255) {
  InflatedSDS c;
  // Maps lo to pixel 0 and hi to pixel 255 by pixel = dB * scale + offset. For -20..30 dB the
  // scale is 255 / 50 = 5.1 and the offset 20 * 5.1 = 102, so 10 dB becomes 51 + 102 = 153.
  c.scale = 255.0 / (hiDb - loDb);
  c.offset = -loDb * c.scale;
  c.mean = cv::Mat(kRows, kCols, CV_32F, cv::Scalar(power));
  c.peak = cv::Mat(kRows, kCols, CV_32F, cv::Scalar(power));
  c.weights = cv::Mat(kRows, kCols, CV_8U, cv::Scalar(weight));
  return c;
}

std::vector<uint8_t> png(const cv::Mat& m) {
  std::vector<uint8_t> out;
  cv::imencode(".png", m, out);
  return out;
}

TEST(PyramidTile, RangeIsTheUnionOfTheChildren) {
  struct Case {
    double lo0, hi0, lo1, hi1;
    double scale, offset;
  } cases[] = {
      {-20, 30, -10, 40, 4.25, 85},      // lo -20, hi 40
      {-60, -20, -50, -10, 5.1, 306},    // lo -60, hi -10
      {0, 51, 0, 51, 5.0, 0},            // identical ranges keep the range
  };
  TileReducer reducer(kRows, kCols);
  for (const auto& c : cases) {
    const InflatedSDS a = child(c.lo0, c.hi0, 1.0f), b = child(c.lo1, c.hi1, 1.0f);
    InflatedSDS parent;
    ASSERT_TRUE(reducer.reduce(1, 0, &a, &b, parent));
    EXPECT_NEAR(parent.scale, c.scale, 1e-9) << c.lo0 << " " << c.hi1;
    EXPECT_NEAR(parent.offset, c.offset, 1e-9) << c.lo0 << " " << c.hi1;
  }
}

TEST(PyramidTile, MeanIsTheAreaMeanAndPeakTheMaximum) {
  // A time pair halves rows, a frequency pair halves columns; one pair of
  // canvas pixels holds powers 1 and 3.
  for (const bool timePair : {true, false}) {
    InflatedSDS a = child(-10, 10, 1.0f), b = child(-10, 10, 1.0f);
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kCols; ++col) {
        // The two values alternate along the halved axis, so every output pixel of child 0's half
        // merges one of each: mean (1 + 3) / 2 = 2, peak 3, weight (200 + 100) / 2 = 150. The mean
        // is taken on linear power; averaging the dB values would give about 1.73 instead.
        const bool second = timePair ? (r % 2 == 1) : (col % 2 == 1);
        a.mean.at<float>(r, col) = a.peak.at<float>(r, col) = second ? 3.0f : 1.0f;
        a.weights.at<uint8_t>(r, col) = second ? 100 : 200;
      }
    TileReducer reducer(kRows, kCols);
    InflatedSDS parent;
    // A non-zero first argument asks for a time pair, a non-zero second one for a frequency pair.
    // Levels 2 and 3 show that a call halves once, however high the level.
    ASSERT_TRUE(reducer.reduce(timePair ? 2 : 0, timePair ? 0 : 3, &a, &b, parent));
    // The first half of the parent comes from child 0.
    const int rEnd = timePair ? kRows / 2 : kRows, cEnd = timePair ? kCols : kCols / 2;
    for (int r = 0; r < rEnd; ++r)
      for (int col = 0; col < cEnd; ++col) {
        EXPECT_FLOAT_EQ(parent.mean.at<float>(r, col), 2.0f) << timePair << " " << r << "," << col;
        EXPECT_FLOAT_EQ(parent.peak.at<float>(r, col), 3.0f) << timePair << " " << r << "," << col;
        EXPECT_EQ(parent.weights.at<uint8_t>(r, col), 150) << timePair << " " << r << "," << col;
      }
    // 8-bit: 10 log10(2) dB on the range -10..10 (scale 12.75, offset 127.5).
    const int expected = static_cast<int>(std::lround(10 * std::log10(2.0) * 12.75 + 127.5));
    EXPECT_EQ(reducer.mean8().at<uint8_t>(0, 0), expected);
    EXPECT_EQ(reducer.peak8().at<uint8_t>(0, 0), static_cast<int>(std::lround(10 * std::log10(3.0) * 12.75 + 127.5)));
  }
}

TEST(PyramidTile, MissingHalfHasNoPowerAndNoWeight) {
  const InflatedSDS a = child(-20, 30, 10.0f);  // 10 dB everywhere
  for (const bool timePair : {true, false}) {
    TileReducer reducer(kRows, kCols);
    InflatedSDS parent;
    ASSERT_TRUE(reducer.reduce(timePair ? 1 : 0, timePair ? 0 : 1, &a, nullptr, parent));
    EXPECT_NEAR(parent.scale, a.scale, 1e-12);
    EXPECT_NEAR(parent.offset, a.offset, 1e-12);
    // 10 * 5.1 + 102 = 153 for pixels with data. The 0 expected elsewhere is also the pixel of -20
    // dB, so it is the zero weight that tells an absent half from a weak signal.
    const uint8_t inData = static_cast<uint8_t>(std::lround(10 * a.scale + a.offset));
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kCols; ++col) {
        const bool firstHalf = timePair ? r < kRows / 2 : col < kCols / 2;
        EXPECT_EQ(parent.weights.at<uint8_t>(r, col), firstHalf ? 255 : 0);
        EXPECT_FLOAT_EQ(parent.mean.at<float>(r, col), firstHalf ? 10.0f : 0.0f);
        // Zero power is stored as the lowest pixel value.
        EXPECT_EQ(reducer.mean8().at<uint8_t>(r, col), firstHalf ? inData : 0) << r << "," << col;
        EXPECT_EQ(reducer.peak8().at<uint8_t>(r, col), firstHalf ? inData : 0) << r << "," << col;
        EXPECT_EQ(reducer.weights().at<uint8_t>(r, col), firstHalf ? 255 : 0);
      }
  }
}

TEST(PyramidTile, NegativeOrNanPowerMapsToTheLowestPixel) {
  InflatedSDS a = child(-20, 30, 1.0f), b = child(-20, 30, 1.0f);
  // Both rows of a pair get the bad value, because rows 0 and 1 merge into row 0, and rows 2 and 3
  // into row 1. With only one row changed, the peak would be max(-5, 1) = 1 and the case would be
  // missed.
  a.mean.at<float>(0, 0) = a.mean.at<float>(1, 0) = -5.0f;
  a.peak.at<float>(0, 0) = a.peak.at<float>(1, 0) = -5.0f;
  a.mean.at<float>(2, 1) = a.mean.at<float>(3, 1) = std::nanf("");
  TileReducer reducer(kRows, kCols);
  InflatedSDS parent;
  ASSERT_TRUE(reducer.reduce(1, 0, &a, &b, parent));
  EXPECT_EQ(reducer.mean8().at<uint8_t>(0, 0), 0);
  EXPECT_EQ(reducer.peak8().at<uint8_t>(0, 0), 0);
  EXPECT_EQ(reducer.mean8().at<uint8_t>(1, 1), 0);
  EXPECT_EQ(reducer.mean8().at<uint8_t>(0, 1), 102);  // 0 dB on -20..30
}

TEST(PyramidTile, NothingToReduce) {
  const InflatedSDS a = child(-20, 30, 1.0f);
  TileReducer reducer(kRows, kCols);
  InflatedSDS parent;
  // Both refusals must leave the parent as it was, which the empty mean shows at the end.
  EXPECT_FALSE(reducer.reduce(0, 0, &a, &a, parent));  // level 0 has no children
  EXPECT_FALSE(reducer.reduce(1, 0, nullptr, nullptr, parent));
  EXPECT_TRUE(parent.mean.empty());
}

TEST(PyramidTile, InflateDecodesLinearPower) {
  // pixel p stands for (p - offset) / scale dB; scale 5.1, offset 102: p 102 is 0 dB, 153 is 10 dB.
  cv::Mat img(kRows, kCols, CV_8U, cv::Scalar(102));
  img.at<uint8_t>(0, 0) = 153;
  cv::Mat peak = img.clone();
  // Set in the peak only, so a peak decoded from the mean image would give 1 here instead of 100.
  peak.at<uint8_t>(1, 1) = 204;  // 20 dB
  const cv::Mat weights(kRows, kCols, CV_8U, cv::Scalar(77));
  TileReducer reducer(kRows, kCols);
  InflatedSDS out;
  reducer.inflate(png(img), png(peak), png(weights), 5.1f, 102.0f, "t", out);
  // The scale is passed as a float and held as a double. 5.1f widened to double is not the double
  // 5.1, so the expected value has to be the float as well.
  EXPECT_DOUBLE_EQ(out.scale, 5.1f);
  EXPECT_DOUBLE_EQ(out.offset, 102.0);
  EXPECT_NEAR(out.mean.at<float>(0, 0), 10.0f, 1e-4);
  EXPECT_NEAR(out.mean.at<float>(2, 2), 1.0f, 1e-5);
  EXPECT_NEAR(out.peak.at<float>(1, 1), 100.0f, 1e-3);
  EXPECT_EQ(out.weights.at<uint8_t>(3, 5), 77);
  EXPECT_EQ(out.mean.type(), CV_32F);
}

TEST(PyramidTile, InflateRejectsBrokenImages) {
  const cv::Mat ok(kRows, kCols, CV_8U, cv::Scalar(1));
  // As the mean it disagrees with the size the reducer was built for; as the weights it disagrees
  // with the other two images. The two cases expect different texts.
  const cv::Mat small(kRows, kCols - 1, CV_8U, cv::Scalar(1));
  const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5};
  struct Case {
    std::vector<uint8_t> mean, peak, weights;
    const char* text;
  } cases[] = {
      {{}, png(ok), png(ok), "Tile t has no mean image"},
      {png(ok), {}, png(ok), "Tile t has no peak image"},
      {png(ok), png(ok), {}, "Tile t has no weight image"},
      {garbage, png(ok), png(ok), "Tile t mean image does not decode"},
      {png(ok), png(ok), garbage, "Tile t weight image does not decode"},
      {png(small), png(ok), png(ok), "Tile t is 4 x 5 pixels, expected 4 x 6"},
      {png(ok), png(ok), png(small), "tile sizes are different!"},
  };
  TileReducer reducer(kRows, kCols);
  for (const auto& c : cases) {
    InflatedSDS out;
    // Only std::runtime_error is caught. A cv::Exception is not one, so an OpenCV error escaping
    // from inflate fails the test instead of passing as a refusal.
    try {
      reducer.inflate(c.mean, c.peak, c.weights, 1.0f, 0.0f, "t", out);
      ADD_FAILURE() << "expected " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// The parent as the two children laid on one canvas give it (area resize of
// the mean and weights, a 2-pixel dilation then nearest-neighbour for the
// peak): the reducer builds each half from its own child and must give the
// same bytes.
void canvasReference(bool timePair, const InflatedSDS* children[2], int rows, int cols, InflatedSDS& out) {
  // The canvas is twice the tile along the paired axis, so an odd side makes one output row or
  // column span both children. With 15 rows, output row 7 comes from canvas rows 14 and 15: the
  // last of child 0 and the first of child 1.
  const cv::Size canvas = timePair ? cv::Size(cols, 2 * rows) : cv::Size(2 * cols, rows);
  cv::Mat mean = cv::Mat::zeros(canvas, CV_32F), peak = cv::Mat::zeros(canvas, CV_32F);
  cv::Mat weights = cv::Mat::zeros(canvas, CV_8U);
  for (int k = 0; k < 2; ++k) {
    if (!children[k]) continue;
    const cv::Rect place = timePair ? cv::Rect(0, k * rows, cols, rows) : cv::Rect(k * cols, 0, cols, rows);
    children[k]->mean.copyTo(mean(place));
    children[k]->peak.copyTo(peak(place));
    children[k]->weights.copyTo(weights(place));
  }
  cv::resize(mean, out.mean, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
  cv::resize(weights, out.weights, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
  const cv::Mat kernel = timePair ? cv::Mat::ones(2, 1, CV_32F) : cv::Mat::ones(1, 2, CV_32F);
  // Anchor (0, 0) turns each pixel into the maximum of itself and the next one along the pair, and
  // nearest-neighbour then picks pixels 0, 2, 4 and so on. The values 1, 3, 5, 2 dilate to 3, 5,
  // 5, 2 and shrink to 3, 5, the maxima of the two pairs. A centred anchor would pair each pixel
  // with the one before it.
  cv::dilate(peak, peak, kernel, cv::Point(0, 0), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::resize(peak, out.peak, cv::Size(cols, rows), 0, 0, cv::INTER_NEAREST);
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  // Rows are compared singly because a Mat may have padding between them. memcmp works on bits, so
  // 0.0 and -0.0 count as different.
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int r = 0; r < a.rows; ++r)
    if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
  return true;
}

// Power, dB and the halving of columns are worked in strips or rows, and rows
// that repeat the row above are worked once: the bits must be those of each
// step run over the whole image, for sides whose pixel count leaves OpenCV's
// vector loops a tail, and for runs of repeated rows inside strips, across
// their ends and in the last.
TEST(PyramidTile, StripsAndRepeatedRowsGiveTheBitsOfWholeImageSteps) {
  cv::RNG rng(5);
  for (const auto& [rows, cols] : {std::pair{250, 250}, std::pair{64, 1024}, std::pair{300, 63}, std::pair{40, 36}}) {
    for (const int repeatEvery : {0, 3, 1000}) {  // none, runs of 3, all but a few rows
      SCOPED_TRACE(testing::Message() << rows << " x " << cols << ", repeats " << repeatEvery);
      cv::Mat mean8(rows, cols, CV_8U), peak8(rows, cols, CV_8U), weights(rows, cols, CV_8U);
      rng.fill(mean8, cv::RNG::UNIFORM, 0, 256);
      rng.fill(peak8, cv::RNG::UNIFORM, 0, 256);
      rng.fill(weights, cv::RNG::UNIFORM, 0, 256);
      for (int r = 1; repeatEvery > 0 && r < rows; ++r) {
        // Row rows / 2 stays fresh even inside a run. With 1000, which exceeds every height used,
        // 250 rows become two runs: 0 to 124 and 125 to 249.
        if (r % repeatEvery != 0 && r != rows / 2) {
          mean8.row(r - 1).copyTo(mean8.row(r));
          peak8.row(r - 1).copyTo(peak8.row(r));
          weights.row(r - 1).copyTo(weights.row(r));
        }
      }
      const float scale = 2.7f, offset = 181.0f;
      TileReducer reducer(rows, cols);
      InflatedSDS got;
      reducer.inflate(png(mean8), png(peak8), png(weights), scale, offset, "t", got);
      for (const auto& [image8, power] : {std::pair{&mean8, &got.mean}, std::pair{&peak8, &got.peak}}) {
        cv::Mat want;
        // Each step rounds to float, so the reference keeps the steps apart and divides -offset by
        // scale in float before widening. Folding steps together could change the last bits.
        image8->convertTo(want, CV_32F, 1.0 / static_cast<double>(scale), static_cast<double>(-offset / scale));
        want.convertTo(want, CV_32F, 0.23025851974375852);
        cv::exp(want, want);
        EXPECT_TRUE(sameBytes(*power, want));
      }

      // The parent's 8-bit dB of a power with zeros and negative pixels.
      InflatedSDS kids[2] = {got, got};
      // Copying a Mat shares its pixels. Without the clone, the zeros and negatives written below
      // would also appear in kids[0] and got.
      kids[1].mean = got.mean.clone();
      kids[1].mean.rowRange(0, rows / 3).setTo(0);
      kids[1].mean.rowRange(rows / 3, rows / 3 + 2).setTo(-1);
      InflatedSDS parent;
      ASSERT_TRUE(reducer.reduce(0, 1, &kids[0], &kids[1], parent));
      // With an odd width such as 63, the parent's middle column mixes both children, so resizing
      // each child alone is no reference for it.
      if (cols % 2 == 0) {
        cv::Mat wantMean(rows, cols, CV_32F), wantWeights(rows, cols, CV_8U);
        for (int k = 0; k < 2; ++k) {
          const cv::Rect half(k * cols / 2, 0, cols / 2, rows);
          // These are headers onto the wanted images. Size and type already match, so resize
          // writes in place and does not allocate.
          cv::Mat m = wantMean(half), w = wantWeights(half);
          cv::resize(kids[k].mean, m, half.size(), 0, 0, cv::INTER_AREA);
          cv::resize(kids[k].weights, w, half.size(), 0, 0, cv::INTER_AREA);
        }
        EXPECT_TRUE(sameBytes(parent.mean, wantMean));
        EXPECT_TRUE(sameBytes(parent.weights, wantWeights));
      }
      for (const auto& [power, got8] :
           {std::pair{&parent.mean, &reducer.mean8()}, std::pair{&parent.peak, &reducer.peak8()}}) {
        cv::Mat linear = power->clone(), positive, nonPositive, want;
        cv::compare(linear, 0.0, positive, cv::CMP_GT);
        cv::bitwise_not(positive, nonPositive);
        // Powers that are not above zero become 1 so that the logarithm is 0 rather than minus
        // infinity or NaN. They are forced to pixel 0 after the conversion, which would otherwise
        // leave them at the pixel of 0 dB.
        linear.setTo(1.0f, nonPositive);
        cv::log(linear, linear);
        linear.convertTo(linear, CV_32F, 4.342944622039795);
        linear.convertTo(want, CV_8U, parent.scale, parent.offset);
        want.setTo(0, nonPositive);
        EXPECT_TRUE(sameBytes(*got8, want));
      }
    }
  }
}

TEST(PyramidTile, HalvesGiveTheCanvasResultByteForByte) {
  cv::RNG rng(11);
  for (const auto& [rows, cols] : {std::pair{16, 16}, std::pair{8, 6}, std::pair{15, 17}, std::pair{6, 9}}) {
    for (const bool timePair : {true, false}) {
      for (const int present : {3, 1, 2}) {  // both children, only the first, only the second
        SCOPED_TRACE(testing::Message() << rows << " x " << cols << (timePair ? " time" : " freq") << " pair, children "
                                        << present);
        InflatedSDS kids[2];
        const InflatedSDS* children[2] = {nullptr, nullptr};
        for (int k = 0; k < 2; ++k) {
          // Bit k of present keeps child k, so 2 leaves children[0] null and the first half empty.
          if (!(present & (1 << k))) continue;
          kids[k].mean.create(rows, cols, CV_32F);
          kids[k].peak.create(rows, cols, CV_32F);
          kids[k].weights.create(rows, cols, CV_8U);
          rng.fill(kids[k].mean, cv::RNG::UNIFORM, 0.0, 1e4);
          rng.fill(kids[k].peak, cv::RNG::UNIFORM, 0.0, 1e5);
          rng.fill(kids[k].weights, cv::RNG::UNIFORM, 0, 256);
          kids[k].mean.setTo(0, kids[k].weights < 40);  // pixels without data
          // The children's ranges differ, yet no expectation here involves them: the linear mean,
          // the peak and the weights must not depend on the dB range.
          kids[k].scale = 3.0 + k;
          kids[k].offset = 100.0 - 7 * k;
          children[k] = &kids[k];
        }
        InflatedSDS want;
        canvasReference(timePair, children, rows, cols, want);
        TileReducer reducer(rows, cols);
        InflatedSDS got;
        ASSERT_TRUE(reducer.reduce(timePair ? 1 : 0, timePair ? 0 : 1, children[0], children[1], got));
        EXPECT_TRUE(sameBytes(got.mean, want.mean));
        EXPECT_TRUE(sameBytes(got.peak, want.peak));
        EXPECT_TRUE(sameBytes(got.weights, want.weights));
        EXPECT_TRUE(sameBytes(reducer.weights(), want.weights));
      }
    }
  }
}

}  // namespace
