// The quick pass over a scene's text: simdjson's On-Demand front end reads
// it (some four times as fast as nlohmann's parser on a large scene) and its
// values go to the same builder, in the same order and as the same calls as
// nlohmann's SAX parser makes.
// It places nothing: a text it cannot take is left to the exact pass.
#ifndef Z3D_RENDER_QUICK_DOCUMENT_H
#define Z3D_RENDER_QUICK_DOCUMENT_H

#include <string_view>

#include "document_builder.h"

namespace render::scene_document {

// False where the build has no simdjson: every text then takes the exact pass.
bool quick_document_available();

// Feeds `builder` the whole of `text`; false if the quick pass refuses the
// text (any syntax error, a number token longer than it takes exactly, a
// number past the doubles, a document that is no object or array) or the
// builder refuses a value. After false, what the builder and its sink hold
// is to be thrown away. With SCENE_TEXT_ROOM bytes readable past the end
// (`readable` from text.data()), the text is parsed where it lies; else a
// padded copy is.
bool read_quickly(std::string_view text, size_t readable, Builder& builder);

} // namespace render::scene_document

#endif // Z3D_RENDER_QUICK_DOCUMENT_H
