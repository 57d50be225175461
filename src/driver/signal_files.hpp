// Moving signals between files and memory.
#pragma once
