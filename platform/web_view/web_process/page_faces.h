#pragma once
// The pages' own cut faces (see page_face_cut.cpp), made known to this web
// process's font matching before any page is laid out.

namespace platform::web::web_process {

// Adds every "*.otf" beside this module as a font of this process only; a
// face that is missing or unreadable is passed over (the pages' font list
// then starts with the whole face).
void add_page_faces();

}  // namespace platform::web::web_process
