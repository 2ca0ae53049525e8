/* SPDX-License-Identifier: MIT */
/* The chain of calls through many modules of the frame-list tests: each step's function. */
#ifndef QUARNEL_TEST_STEPS_H
#define QUARNEL_TEST_STEPS_H

enum { StepCount = 300 };

struct TSteps;
typedef int (*TStep)(int Index, const struct TSteps* Steps);

/* The steps in the order they call each other. */
struct TSteps {
    int Count;
    TStep Step[StepCount];
};

/* Calls step Index + 1, or crashes where Index is the last. */
int Step(int Index, const struct TSteps* Steps);

#endif
