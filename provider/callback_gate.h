// The gate through which the two timer callbacks enter the module.
//
// Each callback announces itself on entry and leaves on its way out, so that
// deactivation and unload can wait until none is inside, whatever the host's
// VEX_stop_timer does: it may wait for a callback in progress, or not. While
// the gate is closed a callback that comes in does nothing.
#ifndef Z3D_CALLBACK_GATE_H
#define Z3D_CALLBACK_GATE_H

// Announces a callback; true when it may do its work. Every call is paired
// with one leave_callback(), whatever the answer, as the callback's last act.
bool enter_callback();
void leave_callback();

// Whether a callback that is inside may go on; checked after every wait.
bool callbacks_open();

void open_callbacks();
void close_callbacks();

// Returns once no callback is inside the module. Makes no host call and
// holds no lock, so a callback it waits for never waits for it.
void wait_for_callbacks();

// A callback that has left the module still has its return instruction to
// make in the module's code. Unload gives the one that left last on another
// thread the rest of a millisecond since it left (no host call) after
// wait_for_callbacks(), before the loader may unmap that code.
void let_callbacks_return();

#endif // Z3D_CALLBACK_GATE_H
