// Resource identifiers of Orvane.exe
#pragma once

#define IDI_ORVANE 1
