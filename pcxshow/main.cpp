// pcxshow: shows a PCX image in a window, or prints it.
#include "pcxshow/viewer.h"

int main(int argc, char** argv) { return pcxshow_main(argc, argv); }
