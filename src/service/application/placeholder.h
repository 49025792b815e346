#pragma once

// The built-in placeholder image: a 400 x 400 baseline JPEG (JFIF 1.01, 4:2:0)
// of a light grey card in a thin mid-grey frame, rendered for error replies
// when placeholders are on and no placeholder file is given.

#include <string>

namespace tessarind::service {

// The image's bytes, decoded from the base64 text held in the program during
// static initialisation (before main) and read-only afterwards. Empty only if
// that text were corrupt. scripts/make_placeholder.sh makes the text.
extern const std::string defaultPlaceholder;

}  // namespace tessarind::service
