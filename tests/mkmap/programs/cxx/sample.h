// SPDX-License-Identifier: MIT
// Classes, templates and routines shared by the files of the sample C++ program.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sample {

// Shapes answer Area through a virtual call, and MakeShapes hands them out as owning pointers to
// TShape, so the virtual destructor is what lets a circle or rectangle be deleted through its
// base.
class TShape {
  public:
    virtual ~TShape();
    virtual double Area() const = 0;
};

class TCircle final : public TShape {
  public:
    explicit TCircle(double Radius);
    double Area() const override;

  private:
    double Radius;
};

class TRectangle final : public TShape {
  public:
    TRectangle(double Width, double Height);
    double Area() const override;

  private:
    double Width, Height;
};

std::vector<std::unique_ptr<TShape>> MakeShapes(int Count);
std::vector<std::string> SplitWords(const std::string& Text);
void SortByLength(std::vector<std::string>& Words);

template <class T> class TCounter {
  public:
    void Add(T Value) {
        Values.push_back(Value);
        if (Value > Top) Top = Value;
    }
    T Largest() const { return Top; }

  private:
    std::vector<T> Values;
    // Value-initialised, so Largest has a defined answer, 0 for an int, before the first Add.
    T Top{};
};

template <class A, class B> long Sum(A First, B Second) {
    // Both are converted before the addition: Sum(1.9, 2.9) gives 3.
    return static_cast<long>(First) + static_cast<long>(Second);
}

} // namespace sample
