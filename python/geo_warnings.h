// dorvelune-geo's warnings in Python: kept as the library gives them (from
// any thread, the interpreter free) and raised as Python warnings once the
// call that made them holds the interpreter again.
#pragma once

// Sets the library's warning handler; called when the module loads.
void keep_geo_warnings();

// Raises every warning kept so far, in order, as a UserWarning. Needs the
// interpreter; a warning turned into an error raises it as an exception.
void raise_geo_warnings();
