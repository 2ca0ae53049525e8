// SPDX-License-Identifier: MIT
// Shapes of the sample C++ program: virtual calls, constructors and destructors.
#include "sample.h"

namespace sample {

TShape::~TShape() = default;

TCircle::TCircle(double Radius) : Radius(Radius) {}

double TCircle::Area() const { return 3.14159 * Radius * Radius; }

TRectangle::TRectangle(double Width, double Height) : Width(Width), Height(Height) {}

double TRectangle::Area() const { return Width * Height; }

std::vector<std::unique_ptr<TShape>> MakeShapes(int Count) {
    std::vector<std::unique_ptr<TShape>> Shapes;
    for (int I = 0; I < Count; ++I) {
        if (I % 2 == 0)
            Shapes.push_back(std::make_unique<TCircle>(I * 0.5));
        else
            Shapes.push_back(std::make_unique<TRectangle>(I, I + 1.0));
    }
    return Shapes;
}

} // namespace sample
