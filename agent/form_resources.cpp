/*
 * Registers the forms resource so its pictures load from the static library.
 */
#include <QtGlobal>

#include "agent/form_placement.h"

void InitFormResources() { Q_INIT_RESOURCE(forms); }
