# -*- coding: latin-1 -*-
name = "café"
show(name, "café")
