// Placeholder until the text upload lands.
#include "sessionrun/dialogue/text_upload.h"

int16_t upload_text_file(const char*) { return 1; }
