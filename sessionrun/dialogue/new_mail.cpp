// Placeholder until new-mail retrieval lands.
#include "sessionrun/dialogue/new_mail.h"

void retrieve_new_mail() {}
