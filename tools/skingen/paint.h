// Drawing of the skin elements and sprite frames named in catalog.h.
//
// Every painter draws in 1x units on a painter that the caller has already
// scaled (2 for "@2x"), so both scales come from the same vector drawing and
// one-pixel lines land on whole device pixels at either scale. Elements are
// drawn whole; the caller cuts the pieces out (catalog.h).
//
// The look: soft glass with a subtle vertical gradient and a blurred drop
// shadow, one accent blue, crisp one-pixel rims, and contrast that holds on
// both the white and the black glass.
#pragma once

#include <QImage>
#include <QPainter>
#include <string>

namespace nelvo::skingen {

// Draws element `key` filling a canvas of `width` x `height` (1x units).
// Throws std::invalid_argument for a key no painter knows.
void paint_element(QPainter& p, const std::string& key, int width, int height);

// Draws frame `frame` (0-based) of `frames` of the sprite element `key`.
void paint_sprite(QPainter& p, const std::string& key, int width, int height, int frame, int frames);

// A premultiplied, fully transparent image of the given device size.
QImage transparent_image(int width, int height);

}  // namespace nelvo::skingen
