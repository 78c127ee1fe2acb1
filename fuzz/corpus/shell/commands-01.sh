a & b; c
d