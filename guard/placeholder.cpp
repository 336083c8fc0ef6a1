// This library's code lands here.
