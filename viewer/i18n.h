// Translation of the window's texts: with no catalogue installed every text stays as written.
#pragma once
#include <libintl.h>
#define _(text) gettext(text)
#define N_(text) (text)
