// libyex.so is made of the module's static libraries; this file only gives
// the target a source of its own.
