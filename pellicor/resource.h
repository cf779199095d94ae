// Resource identifiers of Pellicor.exe
#pragma once

#define IDI_PELLICOR 1
