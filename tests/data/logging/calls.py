# Call positions for the caller source locator.
import os


y = f(g(x), 2)
z = h(a,
      b)
w = k(m(a,
  b), c)
last = outer(inner(1),
             2,
             3)
