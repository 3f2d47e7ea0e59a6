#include <QtGlobal>

#include "form_placement.h"

void InitFormResources() { Q_INIT_RESOURCE(forms); }
