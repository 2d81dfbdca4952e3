/* The aliases are made by the functions that call these (dispatch.c). */
