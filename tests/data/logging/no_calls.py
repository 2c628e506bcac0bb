# No call in here.
x = 1
y = [x, 2]
