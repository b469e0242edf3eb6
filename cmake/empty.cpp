// Lets a unit library exist before its first source file.
