// Brings back the Xlib macros the X sources use when an earlier X source of the same unity
// unit already ended them (XMacroEnd.hpp); the Xlib headers themselves are then not read again.
// No include guard: each X source includes it before the X headers.
#ifndef None
#define None 0L
#endif
#ifndef Bool
#define Bool int
#endif
#ifndef Status
#define Status int
#endif
#ifndef True
#define True 1
#endif
#ifndef False
#define False 0
#endif
#ifndef Success
#define Success 0
#endif
