#pragma once
// The warp of a batch of spectrum rows into a tile, shared by the level-0 and
// the IQ tiles: which batch columns can reach the tile, which tile rows they
// can reach, and the warp-and-add of those rows.

namespace cv { class Mat; }
namespace spdlog { class logger; }

// Batch columns [first, end) whose bins reach a tile; empty when none does.
struct ColumnSpan {
  int first = 0;
  int end = 0;
  bool empty() const { return end <= first; }
};

// The tile starts `offsetHz` above the batch's first bin and is `widthHz`
// wide; bins are `binHz` wide and the batch has `columns` of them. The last
// bin is never warped, so a tile that begins at or past it gets nothing.
// Throws "scol_W_d < 0" when the tile ends below the batch.
ColumnSpan tile_columns(double offsetHz, double widthHz, double binHz, int columns, spdlog::logger& logger);

// Tile rows [first, last] that a warp of `batchRows` rows, mapped to
// shift + scale x row, can reach under linear interpolation against a zero
// border; every row when the mapping is not finite.
struct RowSpan {
  int first = 0;
  int last = -1;
  bool empty() const { return last < first; }
};
RowSpan reachable_rows(double shift, double scale, int batchRows, int tileRows);

// Warps `source` (the span's columns of the batch) by the 2 x 3 `affine` into
// `rows` of `scratch` (made tile-sized, source's type) and adds them to the
// same rows of `sum`. Every other row of `sum` would receive 0 from a warp of
// the whole tile, so the result is the same. A translation at scale 1 (every
// stage-one batch: a bin and a row are a tile pixel each) of CV_32FC1,
// CV_32FC2 or CV_8UC1 is blended straight into `sum` with the fixed-point
// positions and weights of OpenCV's bilinear warp, bit for bit, without the
// scratch image. `sum` may hold only some of the tile's rows, from row
// `sumFirst` on; `rows` (tile rows) must lie within them.
void warp_add_rows(const cv::Mat& source, const cv::Mat& affine, const RowSpan& rows, cv::Mat& scratch,
                   cv::Mat& sum, int sumFirst = 0);
