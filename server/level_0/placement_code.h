#pragma once
// Result bits of every addSpectrum of stage 1 (tiles and planes). A plane ORs
// the bits of its tiles; the driver accepts only placed and nextTimeRow.

struct PlacementCode {
  static constexpr int placed = 0;
  static constexpr int nextTimeRow = 1; // the batch also reaches the next time row
  static constexpr int tooLate = 2;
  static constexpr int tooFarLeft = 4;
  static constexpr int tooFarRight = 8;
  static constexpr int tooEarly = 16;
};
