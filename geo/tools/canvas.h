// A picture being composed: three planes of bytes and an alpha plane
// (opaque unless a pixel is cleared), and the few words and numbers of its
// titles and legend, drawn with a small built-in font.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

struct Canvas {
  int width;
  int height;
  std::vector<std::uint8_t> red, green, blue, alpha;  // line after line

  Canvas(int width, int height, Rgb background);
  void put(int x, int y, Rgb colour);
  // A transparent pixel, `under` where the alpha is not shown.
  void clear(int x, int y, Rgb under);
  Rgb at(int x, int y) const;
};

// Capitals, digits, blank and "+-.()" in cells of 5 x 7 dots, each dot
// `scale` pixels wide, one blank dot column between characters; any other
// character is drawn as a blank.
int text_width(const std::string &text, int scale);
int text_height(int scale);
void draw_text(Canvas &canvas, int x, int y, const std::string &text, int scale, Rgb colour);
