// Ends Xlib's macros at the end of an X source: the unity build compiles the sources after it in the same unit.
// No include guard: each X source includes it last.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always
#undef Above
#undef Below
#undef Complex
#undef Convex
#undef Nonconvex
#undef CurrentTime
#undef Expose
#undef FocusIn
#undef FocusOut
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease
#undef DestroyAll
#undef Opposite
#undef Unsorted
#undef index
