// SPDX-License-Identifier: MIT
// The program each layer of the engine is linked whole into, with only the
// layers below it, so that a call climbing a layer fails to link. Never run.
int main() { return 0; }
