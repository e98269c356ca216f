// SPDX-License-Identifier: MIT
// The viewer's window on X11, where another client can destroy it
// (XDestroyWindow, as `xdotool windowclose` does) without asking, and the X
// protocol errors that follow. Only for SDL's X11 driver, once it is up.
#pragma once

#include <SDL.h>

// X protocol errors go to a handler of ours, not to Xlib's default one,
// which prints them and exits from inside Xlib: the exit handlers then talk
// to Xlib again half-way through a request and abort the program. An error
// naming the watched window marks it gone; any other is dropped and the
// view goes on. Called before SDL's video starts, so that SDL keeps ours as
// the handler it passes errors on to and puts back when it quits (the last
// errors of a destroyed window come as late as that), and once it is up,
// so that ours takes them first.
void x11_handle_protocol_errors();

// Watches `window` for its destruction: has SDL pass on its X events (as
// SDL_SYSWMEVENT), so that the destruction wakes the key wait.
void x11_watch_window(SDL_Window* window);

// Ends the watch once SDL has torn the window down: waits for the server's
// answers first, so that the errors which the teardown of a destroyed
// window draws come to our handler, not to the default one that SDL puts
// back when it quits.
void x11_window_closed();

// True once the watched window is gone: `event` carries its DestroyNotify,
// or an X error has named it since the watch began.
bool x11_window_gone(const SDL_Event& event);
